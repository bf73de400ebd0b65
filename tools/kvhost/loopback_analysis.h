#pragma once

#include "tools/kvhost/sample_format.h"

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

// One bufferSwitch as the host saw it.
struct SwitchRecord {
    double seconds = 0;              // arrival, on the host's clock
    std::int32_t index = 0;          // the half it was given
    bool positionValid = false;      // getSamplePosition answered
    std::int64_t samplePosition = 0; // what it answered
};

struct SwitchAnalysis {
    std::uint64_t switches = 0;
    // Periods the sample position skipped over between two switches.
    std::uint64_t missed = 0;
    // Switches more than half a period after their due time (one period
    // after the previous one) that did not skip a period.
    std::uint64_t late = 0;
    // Switches handing out the same half as the one before: the host would
    // write the half the driver is about to copy.
    std::uint64_t indexOutOfTurn = 0;
    // Switches whose sample position went backwards or did not advance.
    std::uint64_t positionStalled = 0;
    double longestGapPeriods = 0;
};

SwitchAnalysis AnalyseSwitches(const std::vector<SwitchRecord>& records, std::int32_t bufferSize,
                               double sampleRate);

// The measured round trip against the driver's own figures: it should be
// within one period of input + output latency.
bool LatencyMatches(std::int64_t measured, std::int32_t inputLatency, std::int32_t outputLatency,
                    std::int32_t bufferSize);
