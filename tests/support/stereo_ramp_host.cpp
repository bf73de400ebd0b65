#include "tests/support/stereo_ramp_host.h"

#include "tests/support/host_buffers.h"
#include "tests/support/wait_for.h"
#include "tools/kvhost/ramp.h"

namespace kv::test {

SampleFormat RampFormat24() {
    return RampFormat(SampleFormatOf(ASIOSTInt32LSB), kMixRampBits);
}

std::int32_t RampSample(int channel, std::uint64_t frame) {
    return static_cast<std::int32_t>(RampValue(channel, frame, RampFormat24())
                                     << (32 - kMixRampBits));
}

float RampFloat(int channel, std::uint64_t frame) {
    return static_cast<float>(RampSample(channel, frame) / 2147483648.0);
}

StereoRampHost::StereoRampHost() {
    m_host.onSwitch = [this](std::int32_t) {
        if (stopped.load()) {
            afterStop.fetch_add(1);
        }
        switches.fetch_add(1);
    };
}

ASIOError StereoRampHost::CreateBuffers(IASIO& driver, double seconds, bool inputsOnly) {
    bufferSize = PreferredBufferSize(driver);
    m_buffers = BufferInfos(inputsOnly ? 0 : kStereoChannels, kStereoChannels);
    const ASIOError created =
        CreateHostBuffers(driver, m_host, m_buffers, bufferSize, kMixRampBits);
    if (created == ASE_OK) {
        m_host.CaptureInputs(static_cast<std::size_t>(seconds * 48000) +
                             8 * static_cast<std::size_t>(bufferSize));
    }
    return created;
}

bool StereoRampHost::WaitForSwitches(std::uint64_t count, std::chrono::milliseconds limit) const {
    return WaitFor([&] { return switches.load() >= count; }, limit);
}

} // namespace kv::test
