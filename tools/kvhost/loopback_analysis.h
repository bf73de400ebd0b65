#pragma once

#include "tools/kvhost/sample_format.h"
#include "tools/kvhost/timeline.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What one captured channel says about the ramp that was played into it.
struct RampAnalysis {
    bool found = false;
    std::size_t firstRampFrame = 0;     // capture frame holding the first ramp sample found
    std::uint32_t rampFrameAtStart = 0; // the ramp frame it carried
    // Capture frame minus ramp frame: the round trip in frames, modulo the
    // ramp's period (2^bits frames).
    std::int64_t latencyFrames = 0;
    std::uint64_t framesChecked = 0; // from the first ramp sample to the end
    std::uint64_t lost = 0;          // ramp frames skipped
    std::uint64_t duplicated = 0;    // ramp frames that came again
    std::uint64_t changed = 0;       // samples that are no frame of the ramp where they stand
    std::int64_t firstFaultFrame = -1;

    bool Gapless() const { return found && lost == 0 && duplicated == 0 && changed == 0; }
};

// Reads `frames` samples of one host buffer stream of `format` that should
// hold `channel`'s ramp after some leading silence. The ramp counts as found
// at the first run of kRampRunToFind consecutive ramp frames (fewer only at
// the very end); from there every sample is accounted for:
//  - the next ramp frame: fine;
//  - the previous one again: one duplicated frame;
//  - one wrong sample with the ramp going on right after it: one changed;
//  - a new consecutive run elsewhere on the ramp: the frames jumped over are
//    lost (forward) or duplicated (backward);
//  - anything else: changed, and the expected frame moves on.
// Silence inserted into the stream thus shows as changed samples followed by
// the same number of duplicated frames. `rampBits` (0: the type's width) is
// the width the ramp was made for, in the top bits of each sample; a sample
// with any lower bit set is changed. Latency is then modulo 2^rampBits.
constexpr std::size_t kRampRunToFind = 3;
RampAnalysis AnalyseRamp(const SampleFormat& format, const void* samples, std::size_t frames,
                         int channel, int rampBits = 0);

// A stretch of the input timeline that does not hold the ramp at the
// latency it started at: positions whose ramp frame the host never wrote
// because the driver's position skipped them, and positions that break the
// ramp, up to where it is whole at that latency again for kRampRunToFind
// frames.
struct RampGap {
    std::int64_t position = 0;      // input position of its first frame
    std::int64_t frames = 0;        // up to its last frame that was not right
    std::int64_t skippedFrames = 0; // of them, positions the host never wrote
    // Of them, silent positions of a half the host was late with itself.
    std::int64_t droppedFrames = 0;
    bool resumed = false; // right again before the timeline ended
    // The ramp went on whole at another latency inside the gap, at
    // `latencyElsewhere` the last time; a gap that never resumed so lost the
    // latency, not just some frames.
    bool wholeElsewhere = false;
    std::int64_t latencyElsewhere = 0;
    // The latency it resumed at, or the one it was last whole at.
    std::int64_t latencyAfter = 0;
    // The faults in it, counted as for the whole channel.
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t changed = 0;
};

// One captured channel of a host that follows the sample position: input
// position p should hold the ramp frame the host wrote at output position
// p - latency, or silence where it wrote none.
struct TimelineRampAnalysis {
    bool found = false;
    std::int64_t firstHeardPosition = 0; // input position of the first ramp frame found
    std::uint32_t firstHeardFrame = 0;   // the ramp frame it carried
    std::uint32_t firstWrittenFrame = 0; // the one that should have come first
    std::uint64_t lostAtStart = 0;       // ramp frames written before the first one heard
    // The first frame heard's input position minus the output position it
    // was written at.
    std::int64_t latencyFrames = 0;
    std::uint64_t framesChecked = 0; // input positions checked from the first frame heard
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t changed = 0;
    std::int64_t firstFaultPosition = -1;
    std::vector<RampGap> gaps;
    // Without a ramp: the delivered positions that were not silence, which
    // tell an input that heard nothing from one that heard something else.
    std::uint64_t soundingFrames = 0;

    // Gaps after which the ramp went on at another latency.
    std::uint64_t GapsOffLatency() const;
    // Nothing lost at the start or later, nothing duplicated or changed, and
    // the ramp never went on at another latency than it started with.
    bool Whole() const;
};

// Checks `channel`'s captured timeline of `format`: frame i of `samples`
// is input position timeline.origin + i, for `frames` frames. Only delivered
// positions are read; the others are holes, never faults. The ramp is looked
// for at every delivered position, whatever the latency it came back at, up
// to the last frames of the run; it must start with the first frame the host
// wrote; from there faults are counted
// as AnalyseRamp counts them, with expected silence where the host wrote
// nothing and silence allowed where it was late (timeline.late).
TimelineRampAnalysis AnalyseTimelineRamp(const SampleFormat& format, const void* samples,
                                         std::size_t frames, const Timeline& timeline, int channel,
                                         int rampBits = 0);
