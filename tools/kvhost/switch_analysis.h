#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One bufferSwitch as the host saw it.
struct SwitchRecord {
    double seconds = 0;              // arrival, on the host's clock
    std::int32_t index = 0;          // the half it was given
    bool positionValid = false;      // getSamplePosition answered
    std::int64_t samplePosition = 0; // what it answered
    // Where the host put this switch on its timeline: the driver's position,
    // or one buffer on from the last when the driver gave none.
    std::int64_t position = 0;
    bool inputStored = false; // the input half went onto the host's timeline
    bool stalled = false;     // the host blocked inside this switch on purpose
};

// A switch whose position moved on by more than one buffer: the driver
// lost the periods in between and tells the host so.
struct PositionJump {
    std::size_t record = 0;       // the switch that came with the new position
    std::int64_t skippedFrom = 0; // the first position never handed to the host
    std::uint64_t periods = 0;    // periods skipped
};

struct SwitchAnalysis {
    std::uint64_t switches = 0;
    // Periods the sample position skipped over between two switches.
    std::uint64_t missed = 0;
    std::vector<PositionJump> jumps;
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

// What the host's own stalls in bufferSwitch cost: each should cost the
// driver exactly one gap, seen as one position jump in the few switches
// after it.
struct StallCosts {
    std::uint64_t made = 0;
    std::uint64_t noGap = 0;
    std::uint64_t oneGap = 0;
    std::uint64_t moreGaps = 0;
    std::uint64_t unjudged = 0; // the run ended too soon after it to tell
};

StallCosts AnalyseStalls(const std::vector<SwitchRecord>& records, const SwitchAnalysis& switches,
                         int stallPeriods);
