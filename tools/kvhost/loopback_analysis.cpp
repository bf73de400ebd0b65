#include "tools/kvhost/loopback_analysis.h"

#include "tools/kvhost/ramp.h"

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
    std::uint32_t Mask() const { return m_ramp.Mask(); }

    std::uint32_t Raw(std::size_t i) const { return ReadSample(m_format, m_samples, i); }
    std::uint32_t FrameAt(std::size_t i) const {
        const std::uint32_t raw = Raw(i);
        if (m_shift > 0 && (raw & ((std::uint32_t{1} << m_shift) - 1u)) != 0) {
            return kNoFrame;
        }
        return RampFrameOf(m_channel, raw >> m_shift, m_ramp);
    }
    // The sample that ramp frame `frame` is written as.
    std::uint32_t RawOf(std::int64_t frame) const {
        return RampValue(m_channel, static_cast<std::uint64_t>(frame), m_ramp) << m_shift;
    }
    bool IsFrame(std::uint32_t frame) const { return m_shift == 0 || frame != kNoFrame; }
    std::uint32_t Next(std::uint32_t frame, std::size_t steps = 1) const {
        return (frame + static_cast<std::uint32_t>(steps)) & Mask();
    }

private:
    SampleFormat m_format;
    SampleFormat m_ramp;
    const void* m_samples;
    int m_channel;
    int m_shift;
};

// Input positions [origin, end) of one channel, held in `samples` from
// `origin` on, and what the host wrote. A plain stream is the same walk
// with every position written and delivered and any ramp frame first.
struct Walk {
    const RampReader& ramp;
    const PositionSet& written;
    const PositionSet& delivered;
    const PositionSet& late;
    std::int64_t origin;
    std::int64_t end;
    bool fromFirstWrite; // the first frame heard must be the first written

    bool Heard(std::int64_t p) const { return p >= origin && p < end && delivered.Contains(p); }
    std::size_t Index(std::int64_t p) const { return static_cast<std::size_t>(p - origin); }
    // Output positions the host never wrote although the run went past
    // them: the driver's position jumped over them.
    bool Skipped(std::int64_t q) const {
        return q >= written.First() && q < written.End() && !written.Contains(q);
    }
    std::uint32_t Expected(std::int64_t q) const {
        return written.Contains(q) ? ramp.RawOf(q) : 0u;
    }
    // What output position q may sound as: its ramp frame, silence where
    // nothing was written, and either for a half the host was late with.
    bool Fits(std::int64_t q, std::uint32_t got) const {
        return got == Expected(q) || (got == 0 && late.Contains(q));
    }

    std::int64_t FindStart() const {
        std::int64_t start = origin;
        for (; start < end; ++start) {
            if (!Heard(start)) {
                continue;
            }
            const std::uint32_t first = ramp.FrameAt(Index(start));
            if (!ramp.IsFrame(first)) {
                continue;
            }
            std::int64_t run = 1;
            while (run < static_cast<std::int64_t>(kRampRunToFind) && Heard(start + run) &&
                   ramp.FrameAt(Index(start + run)) ==
                       ramp.Next(first, static_cast<std::size_t>(run))) {
                ++run;
            }
            // Fewer than a full run only where the timeline ends, and never a
            // lone sample: one value alone is as likely noise as ramp.
            if (run == static_cast<std::int64_t>(kRampRunToFind) ||
                (start + run == end && run > 1)) {
                break;
            }
        }
        return start;
    }

    TimelineRampAnalysis Run() const;
};

TimelineRampAnalysis Walk::Run() const {
    TimelineRampAnalysis result;
    const std::int64_t start = FindStart();
    if (start >= end) {
        for (std::int64_t p = origin; p < end; ++p) {
            result.soundingFrames += Heard(p) && ramp.Raw(Index(p)) != 0 ? 1 : 0;
        }
        return result;
    }
    const std::uint32_t mask = ramp.Mask();
    const std::uint32_t heardFirst = ramp.FrameAt(Index(start));
    // The output position the first frame heard was written at.
    std::int64_t source = 0;
    if (fromFirstWrite && !written.Empty()) {
        const std::int64_t first = written.First();
        source = first +
                 static_cast<std::int64_t>((heardFirst - static_cast<std::uint32_t>(first)) & mask);
        result.firstWrittenFrame = static_cast<std::uint32_t>(first) & mask;
        result.lostAtStart = static_cast<std::uint64_t>(written.CountIn(first, source));
    } else {
        source = start -
                 static_cast<std::int64_t>((static_cast<std::uint64_t>(start) - heardFirst) & mask);
        result.firstWrittenFrame = heardFirst;
    }
    result.found = true;
    result.firstHeardPosition = start;
    result.firstHeardFrame = heardFirst;
    result.latencyFrames = start - source;

    // Faults are classified against where the ramp goes now (`latency`
    // follows it, as AnalyseRamp does), gaps against where it should be (the
    // latency it started at): an event that first delays the ramp and then
    // puts it back is one gap, and a latency that never comes back keeps its
    // gap open.
    const std::int64_t reference = result.latencyFrames;
    std::int64_t latency = reference;
    bool inGap = false;
    RampGap gap;
    std::size_t rightRun = 0; // positions in a row right at the reference
    std::size_t wholeRun = 0; // positions in a row whole where the ramp goes now
    const auto wrong = [&](std::int64_t p, bool skipped, bool dropped) {
        if (!inGap) {
            inGap = true;
            gap = RampGap{};
            gap.position = p;
            // Until it closes, the gap holds the channel's counts so far.
            gap.lost = result.lost;
            gap.duplicated = result.duplicated;
            gap.changed = result.changed;
        }
        gap.frames = p + 1 - gap.position;
        gap.skippedFrames += skipped ? 1 : 0;
        gap.droppedFrames += dropped ? 1 : 0;
        rightRun = 0;
    };
    const auto closeGap = [&](bool resumed) {
        inGap = false;
        gap.resumed = resumed;
        gap.latencyAfter = resumed              ? reference
                           : gap.wholeElsewhere ? gap.latencyElsewhere
                                                : latency;
        gap.lost = result.lost - gap.lost;
        gap.duplicated = result.duplicated - gap.duplicated;
        gap.changed = result.changed - gap.changed;
        result.gaps.push_back(gap);
    };

    for (std::int64_t p = start; p < end; ++p) {
        const std::int64_t q = p - latency;
        const std::int64_t due = p - reference;
        if (!Heard(p)) {
            // A hole hides what the ramp did there, and neither breaks nor
            // continues a run; a skip under it still happened.
            if (Skipped(due)) {
                wrong(p, true, false);
            }
            continue;
        }
        ++result.framesChecked;
        const std::uint32_t got = ramp.Raw(Index(p));
        if (written.Contains(due) && got == ramp.RawOf(due)) {
            if (inGap && ++rightRun >= kRampRunToFind) {
                closeGap(true);
            }
        } else {
            wrong(p, Skipped(due), got == 0 && late.Contains(due));
        }

        if (Fits(q, got)) {
            if (!written.Contains(q) || got != ramp.RawOf(q)) {
                wholeRun = 0;
            } else if (++wholeRun >= kRampRunToFind && inGap && latency != reference) {
                gap.wholeElsewhere = true;
                gap.latencyElsewhere = latency;
            }
            continue;
        }
        wholeRun = 0;
        if (result.firstFaultPosition < 0) {
            result.firstFaultPosition = p;
        }
        const std::uint32_t frame = ramp.FrameAt(Index(p));
        const bool isFrame = ramp.IsFrame(frame);
        const std::uint32_t wanted = static_cast<std::uint32_t>(q) & mask;
        if (isFrame && ramp.Next(frame) == wanted) {
            ++result.duplicated;
            ++latency;
            continue;
        }
        const bool more = Heard(p + 1);
        if (more && Fits(q + 1, ramp.Raw(Index(p + 1)))) {
            ++result.changed;
            continue;
        }
        if (isFrame && more && ramp.FrameAt(Index(p + 1)) == ramp.Next(frame)) {
            // The ramp goes on from elsewhere: written frames jumped over are
            // lost, written frames gone back to come again.
            const std::int64_t step = SignedStep(frame, wanted, ramp.Ramp());
            const std::int64_t from = q + step;
            if (step > 0) {
                result.lost += static_cast<std::uint64_t>(written.CountIn(q, from));
            } else {
                result.duplicated += static_cast<std::uint64_t>(written.CountIn(from, q));
            }
            latency = p - from;
            continue;
        }
        ++result.changed;
    }
    if (inGap) {
        closeGap(false);
    }
    return result;
}

} // namespace

std::uint64_t TimelineRampAnalysis::GapsOffLatency() const {
    std::uint64_t off = 0;
    for (const RampGap& gap : gaps) {
        off += !gap.resumed && gap.wholeElsewhere ? 1 : 0;
    }
    return off;
}

bool TimelineRampAnalysis::Whole() const {
    return found && lostAtStart == 0 && lost == 0 && duplicated == 0 && changed == 0 &&
           GapsOffLatency() == 0;
}

RampAnalysis AnalyseRamp(const SampleFormat& format, const void* samples, std::size_t frames,
                         int channel, int rampBits) {
    RampAnalysis result;
    if (!format.Valid() || frames == 0) {
        return result;
    }
    const RampReader ramp(format, samples, channel, rampBits);
    const PositionSet all = PositionSet::Everything();
    const PositionSet none;
    const Walk walk{ramp, all, all, none, 0, static_cast<std::int64_t>(frames), false};
    const TimelineRampAnalysis stream = walk.Run();
    result.found = stream.found;
    result.firstRampFrame = static_cast<std::size_t>(stream.firstHeardPosition);
    result.rampFrameAtStart = stream.firstHeardFrame;
    result.latencyFrames = stream.latencyFrames;
    result.framesChecked = stream.framesChecked;
    result.lost = stream.lost;
    result.duplicated = stream.duplicated;
    result.changed = stream.changed;
    result.firstFaultFrame = stream.firstFaultPosition;
    return result;
}

TimelineRampAnalysis AnalyseTimelineRamp(const SampleFormat& format, const void* samples,
                                         std::size_t frames, const Timeline& timeline, int channel,
                                         int rampBits) {
    if (!format.Valid() || frames == 0) {
        return {};
    }
    const RampReader ramp(format, samples, channel, rampBits);
    const Walk walk{
        ramp,          timeline.written, timeline.delivered,
        timeline.late, timeline.origin,  timeline.origin + static_cast<std::int64_t>(frames),
        true};
    return walk.Run();
}
