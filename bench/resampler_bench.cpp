// Times the capture side's drift resampler on one period against memcpy of
// the same device bytes, measured in the same run: stereo 24-in-32 frames at
// a ratio of 1.0005, as a 500 ppm correction runs. Then, for the choice of
// converter, the float conversion alone with each of libsamplerate's sinc
// converters on the same period.
//
//   resampler_bench [runs]
//
// Every figure is the best of `runs` timed runs (default 15) of many calls.

#include <windows.h>

#include "engine/drift_resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kv::engine::DriftResampler;
using kv::engine::ResamplerFormat;

// Called through a volatile pointer so that the compiler can neither inline
// the copy nor drop repeated ones.
using CopyFunction = void* (*)(void*, const void*, std::size_t);
CopyFunction volatile g_memcpy = std::memcpy;

constexpr std::uint32_t kChannels = 2;
constexpr double kRatio = 1.0005;
const std::uint32_t kPeriods[] = {64, 160, 480};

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

// A stereo tone in 24-in-32 frames, so that the converter works on signal.
std::vector<std::uint8_t> Tone(std::uint32_t frames) {
    std::vector<std::uint8_t> bytes(std::size_t{frames} * kChannels * 4);
    for (std::uint32_t i = 0; i < frames * kChannels; ++i) {
        const auto value = static_cast<std::int32_t>((i * 2654435761u) & 0x7FFFFF00u) - 0x40000000;
        std::memcpy(bytes.data() + 4 * i, &value, 4);
    }
    return bytes;
}

struct Row {
    double call;
    double memcpy;
};

template <typename F> Row Compare(F&& call, std::size_t bytes, int runs) {
    std::vector<std::uint8_t> from(bytes, 1);
    std::vector<std::uint8_t> to(bytes);
    auto memcpyCall = [&] { g_memcpy(to.data(), from.data(), bytes); };
    const int iterations = 2000;
    BestPerCall(call, 1, iterations);
    BestPerCall(memcpyCall, 1, iterations);
    Row row{1e30, 1e30};
    for (int r = 0; r < runs; ++r) {
        row.call = std::min(row.call, BestPerCall(call, 1, iterations));
        row.memcpy = std::min(row.memcpy, BestPerCall(memcpyCall, 1, iterations));
    }
    return row;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    for (const LONGLONG start = Now(); Seconds(Now() - start) < 0.5;) {
    }

    const ResamplerFormat format{kChannels, 4, false, 24};
    std::printf("DriftResampler::Process, stereo 24-in-32, ratio %.4f\n", kRatio);
    std::printf("%6s %9s %12s %11s %8s %12s\n", "frames", "bytes", "process us", "memcpy us",
                "x memcpy", "delay frames");
    for (std::uint32_t frames : kPeriods) {
        DriftResampler resampler;
        if (!resampler.Prepare(format, frames)) {
            std::printf("Prepare failed\n");
            return 1;
        }
        const std::vector<std::uint8_t> in = Tone(frames);
        std::vector<std::uint8_t> out(in.size() + 64 * kChannels * 4);
        const auto capacity = static_cast<std::uint32_t>(out.size() / (kChannels * 4));
        auto call = [&] { resampler.Process(in.data(), frames, out.data(), capacity, kRatio); };
        const Row row = Compare(call, in.size(), runs);
        std::printf("%6u %9zu %12.2f %11.3f %8.1f %12.1f\n", frames, in.size(), row.call * 1e6,
                    row.memcpy * 1e6, row.call / row.memcpy, resampler.DelayFrames());
    }

    // The converter alone, float to float, for each quality.
    struct Converter {
        const char* name;
        int type;
    };
    const Converter converters[] = {{"sinc fastest", SRC_SINC_FASTEST},
                                    {"sinc medium", SRC_SINC_MEDIUM_QUALITY},
                                    {"sinc best", SRC_SINC_BEST_QUALITY}};
    std::printf("\nlibsamplerate src_process alone, stereo float, ratio %.4f\n", kRatio);
    std::printf("%-13s %6s %12s\n", "converter", "frames", "process us");
    for (const Converter& converter : converters) {
        for (std::uint32_t frames : kPeriods) {
            int error = 0;
            SRC_STATE* state = src_new(converter.type, kChannels, &error);
            if (state == nullptr) {
                std::printf("src_new failed\n");
                return 1;
            }
            std::vector<float> in(std::size_t{frames} * kChannels);
            for (std::size_t i = 0; i < in.size(); ++i) {
                in[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
            }
            std::vector<float> out(in.size() + 64 * kChannels);
            auto call = [&] {
                SRC_DATA data{};
                data.data_in = in.data();
                data.data_out = out.data();
                data.input_frames = static_cast<long>(frames);
                data.output_frames = static_cast<long>(frames + 8);
                data.src_ratio = kRatio;
                src_process(state, &data);
            };
            const Row row = Compare(call, std::size_t{frames} * kChannels * 4, runs);
            std::printf("%-13s %6u %12.2f\n", converter.name, frames, row.call * 1e6);
            src_delete(state);
        }
    }
    return 0;
}
