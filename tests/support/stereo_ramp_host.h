#pragma once

#include "driver/asio.h"
#include "tests/support/scripted_host.h"
#include "tools/kvhost/sample_format.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace kv::test {

// The shared-mode tests' host, on a driver that runs two channels each way
// at the mix format (Int32LSB): kvhost's ramp 24 bits wide on the outputs,
// what a float mix carries whole, and every input frame kept.
constexpr int kStereoChannels = 2;
constexpr int kMixRampBits = 24;

SampleFormat RampFormat24();
// Ramp frame `frame` of `channel` as an Int32LSB host holds it, and as a
// float32 mix carries it (exactly: 24 significant bits).
std::int32_t RampSample(int channel, std::uint64_t frame);
float RampFloat(int channel, std::uint64_t frame);

// A ScriptedHost with no asioMessage selector supported, whose switches are
// counted here for the tests to read and reset, those after the test set
// `stopped` apart.
class StereoRampHost {
public:
    StereoRampHost();
    StereoRampHost(const StereoRampHost&) = delete;
    StereoRampHost& operator=(const StereoRampHost&) = delete;

    // Buffers for both channels each way (or inputs only), sized as the
    // driver prefers (kept in bufferSize), with room to keep `seconds` of
    // input at 48 kHz; the ramp and the inputs start again.
    ASIOError CreateBuffers(IASIO& driver, double seconds, bool inputsOnly = false);

    // What input channel `channel` carried, frame by frame, as the Int32LSB
    // halves held it; read once streaming has ended.
    const std::vector<std::uint32_t>& Captured(int channel) const {
        return m_host.Captured(channel);
    }

    // Until `count` switches have been counted; false after `limit`.
    bool WaitForSwitches(std::uint64_t count,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

    std::int32_t bufferSize = 0;
    std::atomic<std::uint64_t> switches{0};
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> afterStop{0};

private:
    ScriptedHost m_host{false};
    std::vector<ASIOBufferInfo> m_buffers;
};

} // namespace kv::test
