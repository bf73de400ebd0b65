/*
 * Gives the tests a known 16-bit stereo signal to play and compare, with helpers that move it
 * through render and capture buffers. WriteRamp copies generated frames into the device,
 * DrainCapture collects what comes out, and SameFrames compares two such runs. The sample vectors
 * are interleaved, two INT16 per frame.
 */
#include "tests/virtual_device/ramp_client.h"

#include "tests/virtual_device/qpc_clock.h"

#include <cstring>

namespace kv::vad::test {

INT16 RampSample(UINT64 frame, unsigned channel) {
    // Runs from 1 to 32000 and starts again: frame 0 gives 1, frame 31999 gives 32000, frame 32000
    // gives 1. Both signs fit an INT16.
    const auto n = static_cast<INT16>(frame % 32000 + 1);
    return channel == 0 ? n : static_cast<INT16>(-n);
}

// Ramp(5, 2) is 6, -6, 7, -7.
std::vector<INT16> Ramp(UINT64 first, UINT64 frames) {
    std::vector<INT16> samples;
    samples.reserve(frames * 2);
    for (UINT64 f = first; f < first + frames; ++f) {
        samples.push_back(RampSample(f, 0));
        samples.push_back(RampSample(f, 1));
    }
    return samples;
}

std::vector<INT16> Silence(UINT64 frames) {
    return std::vector<INT16>(frames * 2, 0);
}

std::vector<INT16>& operator+=(std::vector<INT16>& a, const std::vector<INT16>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

HRESULT WriteRamp(IAudioRenderClient* render, UINT32 frames, UINT64& next) {
    BYTE* data = nullptr;
    HRESULT hr = render->GetBuffer(frames, &data);
    if (hr != S_OK) {
        return hr;
    }
    const std::vector<INT16> samples = Ramp(next, frames);
    // Relies on a buffer of 4 bytes per frame, and must come before ReleaseBuffer, which gives the
    // memory back.
    std::memcpy(data, samples.data(), samples.size() * sizeof(INT16));
    hr = render->ReleaseBuffer(frames, 0);
    if (hr == S_OK) {
        next += frames;
    }
    return hr;
}

HRESULT DrainCapture(IAudioCaptureClient* capture, std::vector<INT16>& samples,
                     std::vector<PacketInfo>* packets) {
    for (;;) {
        BYTE* data = nullptr;
        PacketInfo info;
        const HRESULT hr =
            capture->GetBuffer(&data, &info.frames, &info.flags, &info.position, &info.qpc);
        if (hr == AUDCLNT_S_BUFFER_EMPTY) {
            return S_OK;
        }
        if (hr != S_OK) {
            return hr;
        }
        const auto* frames = reinterpret_cast<const INT16*>(data);
        // The packet's memory is valid only until ReleaseBuffer, so the samples are copied out
        // first; they stay in the result even if the release then fails.
        samples.insert(samples.end(), frames, frames + info.frames * 2);
        if (packets) {
            packets->push_back(info);
        }
        if (const HRESULT released = capture->ReleaseBuffer(info.frames); released != S_OK) {
            return released;
        }
    }
}

std::vector<INT16> Samples(const Recording& recording) {
    // The division drops an odd last byte: 5 bytes give 2 samples.
    std::vector<INT16> samples(recording.bytes.size() / sizeof(INT16));
    std::memcpy(samples.data(), recording.bytes.data(), samples.size() * sizeof(INT16));
    return samples;
}

testing::AssertionResult SameFrames(const std::vector<INT16>& actual,
                                    const std::vector<INT16>& expected) {
    // Content is compared before length, so a wrong sample is reported ahead of a missing tail.
    // Index 5 is frame 2, channel 1.
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            return testing::AssertionFailure()
                   << "frame " << i / 2 << " channel " << i % 2 << " is " << actual[i]
                   << ", expected " << expected[i];
        }
    }
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << actual.size() / 2 << " frames, expected " << expected.size() / 2;
    }
    return testing::AssertionSuccess();
}

bool Signalled(HANDLE event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

LONGLONG Counter() {
    return QpcNow();
}

LONGLONG CounterFrequency() {
    return QpcFrequency();
}

UINT64 CounterHns(LONGLONG counter) {
    return QpcToHns(counter, QpcFrequency());
}

} // namespace kv::vad::test
