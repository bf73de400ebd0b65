#pragma once

// A machine for rate switching: the virtual endpoint pair, whose render
// endpoint also plays 32-bit samples, and a simulated HD Audio link with one
// or two of the maker's functions, whose codecs sit at addresses 2 and 3 and
// are codec table entries 0 and 1. A codec can be made to follow the render
// endpoint, reporting for its converter what the last stream initialised on
// the endpoint programmed, as the audio driver would set it.

#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "settings/registry.h"
#include "tests/sim/simulated_codec_machine.h"
#include "tests/sim/simulated_device_system.h"
#include "tests/support/registry_sandbox.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

inline const std::string kCodecIds[2] = {
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0299&SUBSYS_10280A2E&REV_1000\\4&1&0&0001",
    "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0236&SUBSYS_10280A2E&REV_1000\\4&1&0&0002"};
inline const std::string kCodecWaves[2] = {
    "\\\\?\\hdaudio#func_01&ven_10ec&dev_0299&subsys_10280a2e&rev_1000#"
    "4&1&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\rearlineoutwave",
    "\\\\?\\hdaudio#func_01&ven_10ec&dev_0236&subsys_10280a2e&rev_1000#"
    "4&1&0&0002#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\ewave"};

constexpr std::uint8_t kConverterNode = 2;
// The DSD flag of the capability record: bit 27 of the word at byte 396.
constexpr std::size_t kDsdFlagByte = 399;
constexpr std::uint8_t kDsdFlagBit = 0x08;

inline kv::vad::SystemConfig RateSwitchDevice() {
    kv::vad::SystemConfig config;
    config.render.widths = {{16, 16}, {24, 32}, {32, 32}};
    for (kv::vad::Flow flow : {kv::vad::Flow::Render, kv::vad::Flow::Capture}) {
        config.Endpoint(flow).alignment = kv::vad::Alignment::None();
        config.Endpoint(flow).minimumPeriod = 30000;
    }
    return config;
}

// Whether the maker's filter announces DSD playback in its capability record.
enum class Dsd { Supported, Absent };

class RateSwitchMachine {
public:
    explicit RateSwitchMachine(int codecs, kv::vad::SystemConfig config = RateSwitchDevice(),
                               Dsd dsd = Dsd::Supported)
        : audio(std::make_unique<kv::vad::VirtualAudioSystem>(config)), source(*audio) {
        for (int i = 0; i < codecs; ++i) {
            const auto address = static_cast<std::uint8_t>(2 + i);
            hda.Add(address).vendorDevice = i == 0 ? 0x10EC0299 : 0x10EC0236;
            ports.push_back(std::make_shared<kv::sim::SimCodecPort>(
                hda, kv::sim::SimRoute::MakerDriver, address));
            sim.Filter(kCodecWaves[i]).ServeCodec(ports.back());
            kv::sim::SimDevice device =
                kv::sim::HdaFunction(kCodecIds[i], "IntcAzAudAddService", {kCodecWaves[i]});
            // The first function's filter is where the driver reads the
            // device's capabilities.
            if (i == 0) {
                device.properties[SPDRP_FRIENDLYNAME] = kv::sim::TextProperty("Korvan HD Audio");
            }
            sim.AddDevice(device);
        }
        if (codecs > 0) {
            kv::sim::Bytes record(kv::sim::kCapabilityRecordBytes, 0);
            if (dsd == Dsd::Supported) {
                record[kDsdFlagByte] = kDsdFlagBit;
            }
            kv::sim::AnswerAsMakerFilter(sim.Filter(kCodecWaves[0]), 2, 0, record);
        }
    }

    kv::sim::SimCodec& Codec(int entry) { return *hda.At(static_cast<unsigned>(2 + entry)); }

    // The codec's converter reports what the render endpoint's last stream
    // programmed, trial or not.
    void Follow(int entry) {
        kv::vad::VirtualAudioSystem* device = audio.get();
        Codec(entry).converterSource = [device](std::uint8_t nid) -> std::optional<std::uint16_t> {
            if (nid != kConverterNode) {
                return std::nullopt;
            }
            const std::vector<kv::vad::InitializeRecord> log = device->InitializeLog();
            for (auto it = log.rbegin(); it != log.rend(); ++it) {
                if (it->flow == kv::vad::Flow::Render && it->result == S_OK) {
                    return kv::sim::HdaStreamFormat(it->format.Format.nSamplesPerSec,
                                                    it->format.Samples.wValidBitsPerSample,
                                                    it->format.Format.nChannels);
                }
            }
            return std::nullopt;
        };
    }

    // The driver as the class factory makes it, log to the debugger.
    KorvanASIO2* Make() {
        EXPECT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 2));
        auto* driver = kv::test::MakeDriver(source, &sim);
        return driver;
    }

    // The trial clients the driver opened, in order: timer-driven ones.
    std::vector<kv::vad::InitializeRecord> Trials() const {
        std::vector<kv::vad::InitializeRecord> trials;
        for (const kv::vad::InitializeRecord& record : audio->InitializeLog()) {
            if ((record.streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) == 0) {
                trials.push_back(record);
            }
        }
        return trials;
    }

    // Every non-PCM mode the codec drivers received, per table entry.
    std::vector<std::vector<std::uint32_t>> Modes() const {
        std::vector<std::vector<std::uint32_t>> modes;
        for (const auto& port : ports) {
            modes.push_back(port->nonPcmModes);
        }
        return modes;
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(sim.OpenHandles(), 0);
        EXPECT_EQ(sim.OpenDeviceLists(), 0);
        EXPECT_EQ(sim.Mutex(kCodecMutexName).ownership, 0);
        EXPECT_EQ(0, audio->LiveObjects());
    }

    RegistrySandbox sandbox;
    kv::sim::SimulatedDeviceSystem sim;
    kv::sim::SimCodecBus hda;
    std::vector<std::shared_ptr<kv::sim::SimCodecPort>> ports;
    std::unique_ptr<kv::vad::VirtualAudioSystem> audio;
    kv::vad::VirtualEndpointSource source;
};

} // namespace kv::test
