// Times the per-period copies against memcpy of the same number of device
// bytes, measured in the same run, and prints each as a throughput ratio
// (memcpy time / copy time: 1.0 is as fast as memcpy), for the kernels the
// driver runs and for the scalar reference kernels.
//
//   transfer_bench [runs]
//
// Every figure is the best of `runs` timed runs (default 15), each long enough
// that the timer's resolution does not matter and short enough that most runs
// escape a preemption on a busy machine.

#include <windows.h>

#include "transfer/sample_transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kv::transfer::CopyMode;
using kv::transfer::Path;
using kv::transfer::TransferLayout;

// Called through a volatile pointer so that the compiler can neither inline
// the copy nor drop repeated ones.
using CopyFunction = void* (*)(void*, const void*, std::size_t);
CopyFunction volatile g_memcpy = std::memcpy;

struct Width {
    const char* name;
    CopyMode mode;
    UINT32 hostBytes;
    UINT32 deviceBytes;
    bool capture;             // whether the capture copy has this width
    bool deviceFloat = false; // a shared-mode float mix on the device side
};

const Width kWidths[] = {
    {"pcm16", CopyMode::Pcm, 2, 2, true},        {"pcm24", CopyMode::Pcm, 3, 4, true},
    {"pcm32", CopyMode::Pcm, 4, 4, true},        {"dsd", CopyMode::Dsd, 4, 4, false},
    {"i32flt", CopyMode::Pcm, 4, 4, true, true}, {"i24flt", CopyMode::Pcm, 3, 4, true, true}};
const UINT32 kChannels[] = {2, 8};
const UINT32 kFrames[] = {64, 128, 256, 512, 1024, 2048};

double Seconds(LONGLONG ticks) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return static_cast<double>(ticks) / static_cast<double>(frequency);
}

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// The best time of one call, over `runs` runs of `iterations` calls.
template <typename F> double BestPerCall(F&& call, int runs, int iterations) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const LONGLONG start = Now();
        for (int i = 0; i < iterations; ++i) {
            call();
        }
        best = std::min(best, Seconds(Now() - start) / iterations);
    }
    return best;
}

struct Row {
    double copy;
    double memcpy;
};

// A zero-filled byte buffer whose start is 64-byte aligned, so that neither
// side of a comparison gains or loses by where the allocator put it.
class AlignedBytes {
public:
    explicit AlignedBytes(std::size_t size) : m_storage(size + 64, 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(m_storage.data());
        m_data = m_storage.data() + ((64 - address % 64) % 64);
    }
    BYTE* data() const { return m_data; }

private:
    std::vector<BYTE> m_storage;
    BYTE* m_data;
};

Row Measure(bool capture, Path path, const Width& width, UINT32 channels, UINT32 frames, int runs) {
    const std::size_t deviceBytes = std::size_t{frames} * channels * width.deviceBytes;
    const std::size_t halfBytes = std::size_t{frames} * width.hostBytes;
    std::vector<AlignedBytes> halves;
    halves.reserve(channels);
    std::vector<BYTE*> pointers;
    for (UINT32 c = 0; c < channels; ++c) {
        halves.emplace_back(halfBytes);
        for (std::size_t k = 0; k < halfBytes; ++k) {
            halves.back().data()[k] = static_cast<BYTE>(k * 7 + 3);
        }
        pointers.push_back(halves.back().data());
    }
    // memcpy moves the device buffer's size into and out of the device
    // buffer itself: the same bytes, the same memory as the copy touches.
    AlignedBytes device(deviceBytes);
    AlignedBytes other(deviceBytes);
    BYTE* memcpyTarget = capture ? other.data() : device.data();
    const BYTE* memcpySource = capture ? device.data() : other.data();

    TransferLayout layout;
    layout.hostChannels = channels;
    layout.deviceChannels = channels;
    layout.hostSampleBytes = width.hostBytes;
    layout.deviceSampleBytes = width.deviceBytes;
    layout.mode = width.mode;
    layout.deviceFloat = width.deviceFloat;
    layout.halfBytes = static_cast<UINT32>(halfBytes);
    // Chosen once, as the driver chooses them when a stream starts.
    const kv::transfer::RenderKernels render = kv::transfer::ChooseRenderKernels(layout, path);
    const kv::transfer::CaptureKernels captureKernels =
        kv::transfer::ChooseCaptureKernels(layout, path);

    // About 4 MB moved per run.
    const int iterations = static_cast<int>(std::max<std::size_t>(32, (4u << 20) / deviceBytes));
    auto copyCall = [&] {
        if (capture) {
            kv::transfer::CopyFromDevice(device.data(), frames, false, pointers.data(), frames,
                                         captureKernels);
        } else {
            kv::transfer::CopyToDevice(pointers.data(), device.data(), frames, render);
        }
    };
    auto memcpyCall = [&] { g_memcpy(memcpyTarget, memcpySource, deviceBytes); };

    // Warm both, then alternate so that a slow moment of the machine does not
    // fall on one side only.
    BestPerCall(copyCall, 1, iterations);
    BestPerCall(memcpyCall, 1, iterations);
    Row row{1e30, 1e30};
    for (int r = 0; r < runs; ++r) {
        row.copy = std::min(row.copy, BestPerCall(copyCall, 1, iterations));
        row.memcpy = std::min(row.memcpy, BestPerCall(memcpyCall, 1, iterations));
    }
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    // Half a second of work first, so that the processor has left any idle
    // clock before the first row.
    for (const LONGLONG start = Now(); Seconds(Now() - start) < 0.5;) {
    }

    std::printf("%-9s %-8s %-6s %3s %6s %9s %10s %11s %6s\n", "kernels", "copy", "width", "ch",
                "frames", "bytes", "copy ns", "memcpy ns", "ratio");
    for (const Path path : {Path::Fast, Path::Reference}) {
        const char* pathName = path == Path::Fast ? "fast" : "reference";
        double worst32 = 1e30;
        double worstFloat = 1e30;
        for (int direction = 0; direction < 2; ++direction) {
            const bool capture = direction == 1;
            for (const Width& width : kWidths) {
                if (capture && !width.capture) {
                    continue;
                }
                for (UINT32 channels : kChannels) {
                    for (UINT32 frames : kFrames) {
                        const Row row = Measure(capture, path, width, channels, frames, runs);
                        const double ratio = row.memcpy / row.copy;
                        const std::size_t bytes =
                            std::size_t{frames} * channels * width.deviceBytes;
                        std::printf("%-9s %-8s %-6s %3u %6u %9zu %10.1f %11.1f %6.2f\n", pathName,
                                    capture ? "capture" : "render", width.name, channels, frames,
                                    bytes, row.copy * 1e9, row.memcpy * 1e9, ratio);
                        if (width.mode == CopyMode::Pcm && width.hostBytes == 4 &&
                            !width.deviceFloat) {
                            worst32 = std::min(worst32, ratio);
                        }
                        if (width.deviceFloat) {
                            worstFloat = std::min(worstFloat, ratio);
                        }
                    }
                }
            }
        }
        std::printf("%s: worst 32-bit ratio: %.2f\n", pathName, worst32);
        std::printf("%s: worst float-mix ratio: %.2f\n", pathName, worstFloat);
    }
    return 0;
}
