#pragma once

#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/virtual_audio_system.h"

#include "platform/com_ptr.h"
#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <memory>

namespace kv::vad::test {

WAVEFORMATEXTENSIBLE Stereo(DWORD rate = 48000, WORD validBits = 16, WORD containerBits = 16);

// A device with an enumerator, and at the end of every case the check that
// nothing the case obtained from it is still alive. Cases release their
// references before TearDown by keeping them in members declared after this
// base or in locals.
class DeviceTest : public testing::Test {
protected:
    explicit DeviceTest(SystemConfig config = SystemConfig());
    void SetUp() override;
    void TearDown() override;

    kv::ComPtr<IMMDevice> Endpoint(Flow flow);
    kv::ComPtr<IAudioClient> Client(Flow flow);
    // Initialize, exclusive and event-driven, with period == duration.
    HRESULT InitEvent(IAudioClient* client, REFERENCE_TIME duration,
                      const WAVEFORMATEXTENSIBLE& format);
    // A started event-driven stream of `duration` and its event.
    struct Running {
        kv::ComPtr<IAudioClient> client;
        kv::UniqueHandle event;
    };
    Running Start(Flow flow, REFERENCE_TIME duration, const WAVEFORMATEXTENSIBLE& format);

    std::unique_ptr<VirtualAudioSystem> m_system;
    kv::ComPtr<IMMDeviceEnumerator> m_enumerator;
    bool m_checkLeaks = true;

private:
    SystemConfig m_config;
};

// The config most cases want: no alignment rule, so durations map to frames
// one to one; and the timing model, the strictest unless a case needs another.
SystemConfig Unaligned(TimingKind timing = TimingKind::PingPong);
// The device's first timing, for cases written against it.
SystemConfig Lenient();

} // namespace kv::vad::test
