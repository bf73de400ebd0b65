#pragma once

#include "tests/virtual_device/loopback.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <audioclient.h>

#include <vector>

namespace kv::vad::test {

// The cases' 16-bit stereo ramp: sample `channel` of frame `frame`. Never
// zero, so that silence where a frame belongs shows.
INT16 RampSample(UINT64 frame, unsigned channel);
// `frames` frames of the ramp from `first` on, as interleaved samples.
std::vector<INT16> Ramp(UINT64 first, UINT64 frames);
std::vector<INT16> Silence(UINT64 frames);
std::vector<INT16>& operator+=(std::vector<INT16>& a, const std::vector<INT16>& b);

// Fills one render buffer of `frames` with the ramp from frame `next` on and
// releases it, as a client does once per event; `next` moves on only when
// the device took the buffer.
HRESULT WriteRamp(IAudioRenderClient* render, UINT32 frames, UINT64& next);

struct PacketInfo {
    UINT64 position = 0;
    UINT64 qpc = 0;
    UINT32 frames = 0;
    DWORD flags = 0;
};
// Reads every packet the capture endpoint holds now, appending its samples
// (and what GetBuffer said about it, when asked).
HRESULT DrainCapture(IAudioCaptureClient* capture, std::vector<INT16>& samples,
                     std::vector<PacketInfo>* packets = nullptr);

// The samples of a 16-bit recording.
std::vector<INT16> Samples(const Recording& recording);
// Equal frame for frame; otherwise says where they first differ.
testing::AssertionResult SameFrames(const std::vector<INT16>& actual,
                                    const std::vector<INT16>& expected);

// Whether the event is set, taking it if so.
bool Signalled(HANDLE event);

// The performance counter, and its value in 100-ns units.
LONGLONG Counter();
LONGLONG CounterFrequency();
UINT64 CounterHns(LONGLONG counter);

} // namespace kv::vad::test
