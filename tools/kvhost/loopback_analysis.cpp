#include "tools/kvhost/loopback_analysis.h"

#include "tools/kvhost/ramp.h"

#include <cmath>

namespace {

// A step on the ramp as a signed distance, the shorter way round.
std::int64_t SignedStep(std::uint32_t to, std::uint32_t from, const SampleFormat& format) {
    const std::uint64_t period = std::uint64_t{format.Mask()} + 1u;
    const std::uint64_t forward = (std::uint64_t{to} - from) & format.Mask();
    return forward < period / 2
               ? static_cast<std::int64_t>(forward)
               : static_cast<std::int64_t>(forward) - static_cast<std::int64_t>(period);
}

// Sample values seen as ramp frames. A sample that cannot be one (low bits
// set below a narrower ramp) reads as kNoFrame, which no valid frame equals:
// with a ramp narrower than 32 bits every frame is at most 2^31 - 1.
constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;

class RampReader {
public:
    RampReader(const SampleFormat& format, const void* samples, int channel, int rampBits)
        : m_format(format), m_ramp(RampFormat(format, rampBits)), m_samples(samples),
          m_channel(channel), m_shift(format.bits - m_ramp.bits) {}

    const SampleFormat& Ramp() const { return m_ramp; }

    std::uint32_t FrameAt(std::size_t i) const {
        const std::uint32_t raw = ReadSample(m_format, m_samples, i);
        if (m_shift > 0 && (raw & ((std::uint32_t{1} << m_shift) - 1u)) != 0) {
            return kNoFrame;
        }
        return RampFrameOf(m_channel, raw >> m_shift, m_ramp);
    }
    bool IsFrame(std::uint32_t frame) const { return m_shift == 0 || frame != kNoFrame; }
    std::uint32_t Next(std::uint32_t frame, std::size_t steps = 1) const {
        return (frame + static_cast<std::uint32_t>(steps)) & m_ramp.Mask();
    }

private:
    SampleFormat m_format;
    SampleFormat m_ramp;
    const void* m_samples;
    int m_channel;
    int m_shift;
};

} // namespace

RampAnalysis AnalyseRamp(const SampleFormat& format, const void* samples, std::size_t frames,
                         int channel, int rampBits) {
    RampAnalysis result;
    if (!format.Valid() || frames == 0) {
        return result;
    }
    const RampReader ramp(format, samples, channel, rampBits);
    const std::uint32_t mask = ramp.Ramp().Mask();

    std::size_t start = 0;
    for (; start < frames; ++start) {
        if (!ramp.IsFrame(ramp.FrameAt(start))) {
            continue;
        }
        std::size_t run = 1;
        while (run < kRampRunToFind && start + run < frames &&
               ramp.FrameAt(start + run) == ramp.Next(ramp.FrameAt(start), run)) {
            ++run;
        }
        // Fewer than a full run only where the stream ends, and never a lone
        // sample: one value alone is as likely noise as ramp.
        if (run == kRampRunToFind || (start + run == frames && run > 1)) {
            break;
        }
    }
    if (start == frames) {
        return result;
    }

    result.found = true;
    result.firstRampFrame = start;
    result.rampFrameAtStart = ramp.FrameAt(start);
    result.latencyFrames = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(start) - result.rampFrameAtStart) & mask);
    result.framesChecked = frames - start;

    auto fault = [&result](std::size_t at) {
        if (result.firstFaultFrame < 0) {
            result.firstFaultFrame = static_cast<std::int64_t>(at);
        }
    };
    std::uint32_t expected = ramp.Next(result.rampFrameAtStart);
    for (std::size_t i = start + 1; i < frames; ++i) {
        const std::uint32_t got = ramp.FrameAt(i);
        if (got == expected) {
            expected = ramp.Next(expected);
            continue;
        }
        fault(i);
        const bool frame = ramp.IsFrame(got);
        if (frame && ramp.Next(got) == expected) {
            ++result.duplicated;
            continue;
        }
        const bool more = i + 1 < frames;
        if (more && ramp.FrameAt(i + 1) == ramp.Next(expected)) {
            ++result.changed;
            expected = ramp.Next(expected);
            continue;
        }
        if (frame && more && ramp.FrameAt(i + 1) == ramp.Next(got)) {
            const std::int64_t step = SignedStep(got, expected, ramp.Ramp());
            if (step > 0) {
                result.lost += static_cast<std::uint64_t>(step);
            } else {
                result.duplicated += static_cast<std::uint64_t>(-step);
            }
            expected = ramp.Next(got);
            continue;
        }
        ++result.changed;
        expected = ramp.Next(expected);
    }
    return result;
}

SwitchAnalysis AnalyseSwitches(const std::vector<SwitchRecord>& records, std::int32_t bufferSize,
                               double sampleRate) {
    SwitchAnalysis result;
    result.switches = records.size();
    if (bufferSize <= 0 || sampleRate <= 0) {
        return result;
    }
    const double period = bufferSize / sampleRate;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const SwitchRecord& previous = records[i - 1];
        const SwitchRecord& current = records[i];
        if (current.index == previous.index) {
            ++result.indexOutOfTurn;
        }
        const double gap = (current.seconds - previous.seconds) / period;
        if (gap > result.longestGapPeriods) {
            result.longestGapPeriods = gap;
        }
        bool skipped = false;
        if (current.positionValid && previous.positionValid) {
            const std::int64_t advance = current.samplePosition - previous.samplePosition;
            if (advance <= 0) {
                ++result.positionStalled;
            } else if (advance > bufferSize) {
                // Rounded, so that a position that runs a few samples off
                // the buffer size is not taken for a whole missed period.
                const auto periods = static_cast<std::int64_t>(
                    std::llround(static_cast<double>(advance) / bufferSize));
                if (periods > 1) {
                    result.missed += static_cast<std::uint64_t>(periods - 1);
                    skipped = true;
                }
            }
        }
        if (!skipped && gap > 1.5) {
            ++result.late;
        }
    }
    return result;
}

bool LatencyMatches(std::int64_t measured, std::int32_t inputLatency, std::int32_t outputLatency,
                    std::int32_t bufferSize) {
    const std::int64_t reported = std::int64_t{inputLatency} + outputLatency;
    const std::int64_t difference = measured > reported ? measured - reported : reported - measured;
    return difference <= bufferSize;
}
