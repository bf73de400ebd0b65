#include "engine/drift_resampler.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using kv::engine::DriftResampler;
using kv::engine::ResamplerFormat;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;
constexpr double kToneHz = 1000.0;
constexpr std::uint32_t kChannels = 2;

// The capture formats the driver runs: exclusive-mode PCM of 16 and 24 bits
// (packed, or in a 32-bit container), 32-bit PCM, and a shared-mode float mix.
struct FormatCase {
    const char* label;
    ResamplerFormat format;
    // The THD+N a -6 dBFS tone must stay under through a correction. The
    // converter's stop band is 100 dB down; a 24-bit or wider format keeps
    // what it makes. A 16-bit tone is quantised twice, at the capture and
    // after the conversion, which alone makes -89 dB.
    double thdnLimit;
};

const FormatCase kFormats[] = {
    {"Pcm16", {kChannels, 2, false, 16}, -86.0},
    {"Pcm24Packed", {kChannels, 3, false, 24}, -100.0},
    {"Pcm24In32", {kChannels, 4, false, 24}, -100.0},
    {"Pcm32", {kChannels, 4, false, 32}, -100.0},
    {"Float32", {kChannels, 4, true, 32}, -100.0},
};

// The test's own codec, independent of the resampler's: full scale at +-1.0,
// integers rounded to nearest and clipped, 24 valid bits of a 32-bit
// container at its top.
void Encode(const ResamplerFormat& format, double value, std::uint8_t* sample) {
    if (format.isFloat) {
        const float f = static_cast<float>(value);
        std::memcpy(sample, &f, sizeof(f));
        return;
    }
    const double range = std::ldexp(1.0, static_cast<int>(format.validBits) - 1);
    double scaled = std::nearbyint(value * range);
    scaled = scaled > range - 1 ? range - 1 : scaled < -range ? -range : scaled;
    auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
    bits <<= 8 * format.bytesPerSample - format.validBits;
    for (std::uint32_t b = 0; b < format.bytesPerSample; ++b) {
        sample[b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
}

double Decode(const ResamplerFormat& format, const std::uint8_t* sample) {
    if (format.isFloat) {
        float f;
        std::memcpy(&f, sample, sizeof(f));
        return f;
    }
    std::uint32_t bits = 0;
    for (std::uint32_t b = 0; b < format.bytesPerSample; ++b) {
        bits |= static_cast<std::uint32_t>(sample[b]) << (8 * b);
    }
    bits <<= 32 - 8 * format.bytesPerSample;
    std::int32_t value;
    std::memcpy(&value, &bits, sizeof(value));
    return std::ldexp(static_cast<double>(value), -31);
}

std::uint32_t FrameBytes(const ResamplerFormat& format) {
    return format.channels * format.bytesPerSample;
}

// What a run of calls handed back: channel 0's samples, and the totals.
struct Streamed {
    std::vector<double> out;
    std::uint64_t consumed = 0;
    std::uint64_t produced = 0;
    // Frames whose channels differ: every channel carries the same signal.
    std::uint64_t channelMismatches = 0;
    bool allOk = true;
    bool allConsumed = true;
};

// Feeds `calls` periods of `period` frames of signal(frame index) to every
// channel, at ratio(call index), with room for a few frames more than the
// call needs, or as room(call) says.
Streamed Stream(DriftResampler& resampler, const ResamplerFormat& format, std::uint32_t period,
                int calls, const std::function<double(std::uint64_t)>& signal,
                const std::function<double(int)>& ratio,
                const std::function<std::uint32_t(int)>& room = nullptr) {
    const std::uint32_t frameBytes = FrameBytes(format);
    const std::uint32_t capacity = period + period / 10 + 8;
    std::vector<std::uint8_t> in(std::size_t{period} * frameBytes);
    // Room for what room(call) may offer.
    std::vector<std::uint8_t> out(std::size_t{2 * period + 16} * frameBytes);
    Streamed run;
    std::uint64_t next = 0;
    for (int call = 0; call < calls; ++call) {
        for (std::uint32_t f = 0; f < period; ++f) {
            const double value = signal(next + f);
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                Encode(format, value, in.data() + f * frameBytes + c * format.bytesPerSample);
            }
        }
        const DriftResampler::Result result = resampler.Process(
            in.data(), period, out.data(), room ? room(call) : capacity, ratio(call));
        run.allOk = run.allOk && result.ok;
        run.allConsumed = run.allConsumed && result.consumed == period;
        next += result.consumed;
        run.consumed += result.consumed;
        run.produced += result.produced;
        for (std::uint32_t f = 0; f < result.produced; ++f) {
            const std::uint8_t* frame = out.data() + f * frameBytes;
            for (std::uint32_t c = 1; c < format.channels; ++c) {
                if (std::memcmp(frame, frame + c * format.bytesPerSample, format.bytesPerSample)) {
                    ++run.channelMismatches;
                    break;
                }
            }
            run.out.push_back(Decode(format, frame));
        }
    }
    return run;
}

std::function<double(std::uint64_t)> Tone(double amplitude) {
    return [amplitude](std::uint64_t n) {
        return amplitude * std::sin(2.0 * kPi * kToneHz / kRate * static_cast<double>(n));
    };
}

// THD+N of `x` from `first` on: a least-squares fit of a sine at
// `cyclesPerFrame` (with its phase and any offset) is the fundamental,
// everything left over is distortion and noise. In dB.
double ThdPlusNoise(const std::vector<double>& x, std::size_t first, double cyclesPerFrame) {
    // Normal equations of x ~ a sin + b cos + c.
    double m[3][4] = {};
    for (std::size_t n = first; n < x.size(); ++n) {
        const double phase = 2.0 * kPi * cyclesPerFrame * static_cast<double>(n);
        const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] += basis[i] * basis[j];
            }
            m[i][3] += basis[i] * x[n];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) {
            const double factor = m[k][i] / m[i][i];
            for (int j = i; j < 4; ++j) {
                m[k][j] -= factor * m[i][j];
            }
        }
    }
    double coef[3];
    for (int i = 2; i >= 0; --i) {
        double sum = m[i][3];
        for (int j = i + 1; j < 3; ++j) {
            sum -= m[i][j] * coef[j];
        }
        coef[i] = sum / m[i][i];
    }
    double signal = 0.0;
    double residual = 0.0;
    for (std::size_t n = first; n < x.size(); ++n) {
        const double phase = 2.0 * kPi * cyclesPerFrame * static_cast<double>(n);
        const double fit = coef[0] * std::sin(phase) + coef[1] * std::cos(phase);
        signal += fit * fit;
        const double error = x[n] - fit - coef[2];
        residual += error * error;
    }
    return 10.0 * std::log10(residual / signal);
}

TEST(DriftResampler, RefusesWorkUntilPrepared) {
    DriftResampler resampler;
    std::uint8_t in[64] = {};
    std::uint8_t out[64] = {};
    EXPECT_FALSE(resampler.Prepared());
    EXPECT_FALSE(resampler.Process(in, 4, out, 4, 1.0).ok);
    resampler.Reset();

    ASSERT_TRUE(resampler.Prepare(kFormats[0].format, 4));
    EXPECT_TRUE(resampler.Process(in, 4, out, 4, 1.0).ok);
    resampler.Release();
    EXPECT_FALSE(resampler.Prepared());
    const DriftResampler::Result released = resampler.Process(in, 4, out, 4, 1.0);
    EXPECT_FALSE(released.ok);
    EXPECT_EQ(released.consumed, 0u);
    EXPECT_EQ(released.produced, 0u);
}

TEST(DriftResampler, RefusesWhatItCannotConvert) {
    struct Refused {
        const char* label;
        ResamplerFormat format;
        std::uint32_t maxFrames;
    };
    const Refused refused[] = {
        {"no channels", {0, 2, false, 16}, 64},
        {"no frames", {2, 2, false, 16}, 0},
        {"8-bit", {2, 1, false, 8}, 64},
        {"20 valid bits", {2, 4, false, 20}, 64},
        {"16 bits in 3 bytes", {2, 3, false, 16}, 64},
        {"64-bit float", {2, 8, true, 64}, 64},
        {"16-bit float", {2, 2, true, 16}, 64},
    };
    for (const Refused& r : refused) {
        DriftResampler resampler;
        EXPECT_FALSE(resampler.Prepare(r.format, r.maxFrames)) << r.label;
        EXPECT_FALSE(resampler.Prepared()) << r.label;
    }

    DriftResampler resampler;
    ASSERT_TRUE(resampler.Prepare(kFormats[0].format, 64));
    std::uint8_t in[256] = {};
    std::uint8_t out[256] = {};
    for (double ratio : {0.98, 1.02, 0.0, -1.0, std::nan("")}) {
        const DriftResampler::Result result = resampler.Process(in, 16, out, 32, ratio);
        EXPECT_FALSE(result.ok) << ratio;
        EXPECT_EQ(result.consumed, 0u) << ratio;
    }
    EXPECT_FALSE(resampler.Process(nullptr, 16, out, 32, 1.0).ok);
    EXPECT_FALSE(resampler.Process(in, 16, nullptr, 32, 1.0).ok);
}

class Formats : public testing::TestWithParam<FormatCase> {};

// Every format's extremes and silence come back once the converter has
// settled on them. At a ratio of exactly 1 sample for sample: the converter's
// gain at DC there is 1 + 1.3e-6, which a full-scale extreme clips back to
// itself. Off 1 the gain moves with the converter's phase, by up to 1e-5 of
// full scale, the depth of its stop band (-100 dB; a 16-bit step is -90 dB).
// Across a jump the band limit rings, as any converter's does; those frames
// are not compared.
TEST_P(Formats, RoundTripsFullScaleAndSilence) {
    const ResamplerFormat& format = GetParam().format;
    DriftResampler resampler;
    ASSERT_TRUE(resampler.Prepare(format, 160));
    const auto delay = static_cast<std::uint64_t>(resampler.DelayFrames());
    ASSERT_GT(delay, 0u);

    constexpr std::uint64_t kHold = 1000;
    const auto level = [](std::uint64_t n) {
        const std::uint64_t step = n / kHold;
        return step % 3 == 0 ? 1.0 : step % 3 == 1 ? -1.0 : 0.0;
    };
    for (double ratio : {1.0, 1.0005, 0.999}) {
        resampler.Reset();
        const Streamed run =
            Stream(resampler, format, 160, 60, level, [ratio](int) { return ratio; });
        ASSERT_TRUE(run.allOk);
        EXPECT_EQ(run.channelMismatches, 0u);

        std::vector<std::uint8_t> expected(format.bytesPerSample);
        std::vector<std::uint8_t> got(format.bytesPerSample);
        int wrong = 0;
        for (std::uint64_t n = 0; n < run.out.size() && wrong < 5; ++n) {
            // The input frame under output frame n, and how far it is from a jump.
            const auto at = static_cast<std::uint64_t>(static_cast<double>(n) / ratio);
            const std::uint64_t sinceJump = at % kHold;
            if (sinceJump < 2 * delay || kHold - sinceJump < 2 * delay) {
                continue;
            }
            Encode(format, level(at), expected.data());
            Encode(format, run.out[n], got.data());
            if (ratio == 1.0 ? expected != got
                             : std::fabs(run.out[n] - Decode(format, expected.data())) > 1e-5) {
                ADD_FAILURE() << "ratio " << ratio << ", frame " << n << ": " << run.out[n]
                              << " for " << level(at);
                ++wrong;
            }
        }
    }
}

// A 1 kHz tone through a 500 ppm correction, in one period's steps as the
// streaming thread makes them; the limits are the format's (kFormats).
TEST_P(Formats, KeepsATonePureThroughACorrection) {
    const ResamplerFormat& format = GetParam().format;
    DriftResampler resampler;
    ASSERT_TRUE(resampler.Prepare(format, 480));
    constexpr double kRatio = 1.0005;
    const Streamed run = Stream(resampler, format, 480, 200, Tone(0.5), [](int) { return kRatio; });
    ASSERT_TRUE(run.allOk);
    EXPECT_EQ(run.channelMismatches, 0u);

    // Past the converter's start, fitted over the 1.9 s that follow, at the
    // tone's frequency on the output's clock.
    const double thdn = ThdPlusNoise(run.out, 4800, kToneHz / kRate / kRatio);
    std::printf("THD+N of a 1 kHz tone at -6 dBFS through a %.0f ppm correction, %s: %.1f dB\n",
                (kRatio - 1.0) * 1e6, GetParam().label, thdn);
    EXPECT_LT(thdn, GetParam().thdnLimit);
}

INSTANTIATE_TEST_SUITE_P(DriftResampler, Formats, testing::ValuesIn(kFormats), kv::test::ByLabel());

// The ratio the clock model hands over moves, call by call or at once; the
// output must stay the tone, its steps never wider than the tone's own at the
// highest frequency the ratio gives it.
TEST(DriftResampler, FollowsARatioChangeWithoutAClick) {
    struct Schedule {
        const char* label;
        std::function<double(int)> ratio;
    };
    constexpr int kCalls = 600; // 6.4 s of 480-frame periods
    const Schedule schedules[] = {
        {"ramp", [](int call) { return 0.999 + 0.002 * call / (kCalls - 1); }},
        {"jump", [](int call) { return call < kCalls / 2 ? 0.999 : 1.001; }},
        {"back and forth", [](int call) { return call % 2 ? 0.999 : 1.001; }},
    };
    const ResamplerFormat& format = kFormats[2].format;
    constexpr double kAmplitude = 0.9;
    const double steepest = 2.0 * kAmplitude * std::sin(kPi * kToneHz / kRate / 0.999);
    for (const Schedule& schedule : schedules) {
        DriftResampler resampler;
        ASSERT_TRUE(resampler.Prepare(format, 480));
        const Streamed run =
            Stream(resampler, format, 480, kCalls, Tone(kAmplitude), schedule.ratio);
        ASSERT_TRUE(run.allOk) << schedule.label;
        double widest = 0.0;
        for (std::size_t n = 480; n + 1 < run.out.size(); ++n) {
            widest = std::fmax(widest, std::fabs(run.out[n + 1] - run.out[n]));
        }
        // Room for the converter's own error, 1e-4 of full scale (-80 dB).
        EXPECT_LT(widest, steepest + 1e-4) << schedule.label;
        EXPECT_GT(widest, steepest * 0.99) << schedule.label;
    }
}

// Over a long run the frames made follow the ratio: a resampler that drifted
// by a frame now and then would move the capture side's latency.
TEST(DriftResampler, MakesFramesAtTheRatio) {
    struct Rate {
        double ratio;
        std::uint32_t period;
    };
    const Rate rates[] = {{1.0, 64},     {1.0005, 64},  {0.999, 64}, {1.001, 160},
                          {0.9995, 480}, {1.0003, 441}, {1.001, 1}};
    const ResamplerFormat& format = kFormats[2].format;
    for (const Rate& rate : rates) {
        DriftResampler resampler;
        ASSERT_TRUE(resampler.Prepare(format, rate.period));
        // Ten seconds' worth of frames, in as many periods as it takes.
        const int calls = static_cast<int>(480000 / rate.period / (rate.period == 1 ? 100 : 1));
        const Streamed run = Stream(
            resampler, format, rate.period, calls, [](std::uint64_t) { return 0.0; },
            [&rate](int) { return rate.ratio; });
        ASSERT_TRUE(run.allOk);
        EXPECT_TRUE(run.allConsumed) << rate.ratio << " in periods of " << rate.period;
        const double expected =
            static_cast<double>(run.consumed) * rate.ratio - resampler.DelayFrames();
        EXPECT_NEAR(static_cast<double>(run.produced), expected, 2.0)
            << rate.ratio << " in periods of " << rate.period;
    }
}

// A call given less room than it could fill loses nothing: what did not fit
// comes with the next call that has room for it, the same samples as with
// room to spare, and the input is still taken whole.
TEST(DriftResampler, KeepsWhatDoesNotFit) {
    const ResamplerFormat& format = kFormats[2].format;
    DriftResampler roomy;
    DriftResampler cramped;
    ASSERT_TRUE(roomy.Prepare(format, 160));
    ASSERT_TRUE(cramped.Prepare(format, 160));
    const auto ratio = [](int) { return 1.0005; };
    const Streamed a = Stream(roomy, format, 160, 100, Tone(0.5), ratio);
    const Streamed b = Stream(cramped, format, 160, 100, Tone(0.5), ratio,
                              [](int call) { return call % 2 ? 100u : 2 * 160u; });
    ASSERT_TRUE(b.allOk);
    EXPECT_TRUE(b.allConsumed);
    EXPECT_LE(b.consumed, a.consumed);
    EXPECT_GE(b.consumed + 2 * 160, a.consumed);
    ASSERT_LE(b.produced, a.produced);
    EXPECT_GE(b.produced + 2 * 160, a.produced);
    for (std::size_t n = 0; n < b.out.size(); ++n) {
        ASSERT_EQ(b.out[n], a.out[n]) << "frame " << n;
    }
}

// Reset forgets the stream: what follows starts as from a fresh Prepare.
TEST(DriftResampler, ResetStartsAfresh) {
    const ResamplerFormat& format = kFormats[2].format;
    DriftResampler fresh;
    DriftResampler reused;
    ASSERT_TRUE(fresh.Prepare(format, 160));
    ASSERT_TRUE(reused.Prepare(format, 160));
    Stream(reused, format, 160, 30, Tone(0.7), [](int) { return 1.001; });
    reused.Reset();

    const auto ratio = [](int) { return 0.9995; };
    const Streamed a = Stream(fresh, format, 160, 30, Tone(0.5), ratio);
    const Streamed b = Stream(reused, format, 160, 30, Tone(0.5), ratio);
    EXPECT_EQ(a.produced, b.produced);
    EXPECT_EQ(a.out, b.out);
}

} // namespace
