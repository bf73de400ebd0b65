#include "tools/kvhost/switch_analysis.h"

#include <algorithm>
#include <cmath>

namespace {

// Periods a position advance stands for, rounded, so that a position that
// runs a few samples off the buffer size is not taken for a missed period.
std::int64_t AdvanceInPeriods(std::int64_t advance, std::int32_t bufferSize) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(advance) / bufferSize));
}

// Switches after a stall in which the driver's answer to it is looked for:
// the stall itself, a late wake or two, and the switch that realigns.
constexpr std::size_t kStallWindowExtra = 4;

} // namespace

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
                const std::int64_t periods = AdvanceInPeriods(advance, bufferSize);
                if (periods > 1) {
                    const auto lost = static_cast<std::uint64_t>(periods - 1);
                    result.missed += lost;
                    result.jumps.push_back({i, previous.samplePosition + bufferSize, lost});
                    skipped = true;
                }
            }
        }
        // A switch that skipped periods came as late as the periods it
        // skipped: that is the driver realigning, not lateness.
        if (!skipped && gap > 1.5) {
            ++result.late;
        }
    }
    return result;
}

StallCosts AnalyseStalls(const std::vector<SwitchRecord>& records, const SwitchAnalysis& switches,
                         int stallPeriods) {
    StallCosts costs;
    const std::size_t window =
        static_cast<std::size_t>(stallPeriods > 0 ? stallPeriods : 0) + kStallWindowExtra;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].stalled) {
            continue;
        }
        ++costs.made;
        // The window ends at the next stall: a jump after that is its own.
        std::size_t last = i + window;
        for (std::size_t k = i + 1; k <= last && k < records.size(); ++k) {
            if (records[k].stalled) {
                last = k;
                break;
            }
        }
        if (last >= records.size()) {
            ++costs.unjudged;
            continue;
        }
        const auto jumps = std::count_if(
            switches.jumps.begin(), switches.jumps.end(),
            [&](const PositionJump& jump) { return jump.record > i && jump.record <= last; });
        if (jumps == 0) {
            ++costs.noGap;
        } else if (jumps == 1) {
            ++costs.oneGap;
        } else {
            ++costs.moreGaps;
        }
    }
    return costs;
}
