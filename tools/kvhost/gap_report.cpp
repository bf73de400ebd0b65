#include "tools/kvhost/gap_report.h"

#include "tools/kvhost/report_text.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

// Where a position jump or a resync request falls on the output timeline
// decides whether the ramp could show it: the audio skipped there comes
// round the loop one latency later, and only while the run still captures.
struct RampWindow {
    std::int64_t from = 0; // output positions [from, to)
    std::int64_t to = 0;
    bool Holds(std::int64_t position) const { return position >= from && position < to; }
};

struct GapCounts {
    std::uint64_t resyncs = 0;
    std::uint64_t jumps = 0;
    std::uint64_t periods = 0;
    std::uint64_t resyncsOutside = 0;
    std::uint64_t jumpsOutside = 0;
};

GapCounts CountGaps(const StreamResult& result, const SwitchAnalysis& switches,
                    const RampWindow& window) {
    GapCounts counts;
    for (const PositionJump& jump : switches.jumps) {
        if (window.Holds(jump.skippedFrom)) {
            ++counts.jumps;
            counts.periods += jump.periods;
        } else {
            ++counts.jumpsOutside;
        }
    }
    for (const std::int64_t position : result.resyncPositions) {
        if (window.Holds(position)) {
            ++counts.resyncs;
        } else {
            ++counts.resyncsOutside;
        }
    }
    // Requests beyond those whose position was kept cannot be placed: they
    // count as seen.
    counts.resyncs += result.resyncRequests - result.resyncPositions.size();
    return counts;
}

} // namespace

void ReportGaps(const StreamResult& result, const SwitchAnalysis& switches,
                const TimelineRampAnalysis* first, std::vector<std::string>& faults) {
    const auto seconds = [&result](std::int64_t position) {
        return static_cast<double>(position - result.timelineOrigin) / result.sampleRate;
    };
    // Without a ramp every event counts: there is nothing to place it in.
    RampWindow window{std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max()};
    if (first) {
        window.from = first->firstHeardPosition - first->latencyFrames;
        window.to = result.timelineOrigin + static_cast<std::int64_t>(result.capturedFrames) -
                    first->latencyFrames;
    }
    const GapCounts gaps = CountGaps(result, switches, window);
    std::printf("gaps:            %s, %s (%s skipped)",
                Plural(gaps.resyncs, "resync request", "resync requests").c_str(),
                Plural(gaps.jumps, "position jump", "position jumps").c_str(),
                Plural(gaps.periods, "period", "periods").c_str());
    if (first) {
        const std::uint64_t seen = first->gaps.size();
        // Every gap the driver counts comes with a resync request; a late
        // render period also moves the position, a capture side that fell
        // behind does not. A wake late by two periods or more (a host that
        // blocks, a busy machine) also keeps the driver from taking the
        // capture packets meanwhile; a device holds only two, so the input
        // may lose frames of its own, at another place on the timeline: one
        // gap of the driver's may show twice in the ramp, never more.
        // Gaps close together may run into one in the ramp, so the ramp can
        // show fewer; with none counted it must show none.
        const bool agree = gaps.jumps <= gaps.resyncs && seen <= 2 * gaps.resyncs &&
                           (seen == 0) == (gaps.resyncs == 0);
        std::printf(", %llu in the ramp: %s", U(seen), agree ? "agree" : "DO NOT agree");
        if (!agree) {
            faults.push_back("gaps: " + Plural(gaps.resyncs, "resync request", "resync requests") +
                             ", " + Plural(gaps.jumps, "position jump", "position jumps") +
                             " and " + Plural(seen, "ramp gap", "ramp gaps") + " do not agree");
        }
        const std::uint64_t off = first->GapsOffLatency();
        const auto resumed = std::count_if(first->gaps.begin(), first->gaps.end(),
                                           [](const RampGap& gap) { return gap.resumed; });
        if (off != 0) {
            std::printf("; the ramp went on at another latency after %llu", U(off));
            faults.push_back("the ramp went on at another latency after " +
                             Plural(off, "gap", "gaps"));
        } else if (seen != 0 && static_cast<std::uint64_t>(resumed) == seen) {
            std::printf("; the ramp resumed at the latency after every one");
        } else if (seen != 0) {
            std::printf("; the ramp resumed at the latency after %lld, the run ended inside "
                        "the last",
                        static_cast<long long>(resumed));
        }
    } else {
        std::printf("; no ramp to compare them with");
    }
    if (gaps.jumpsOutside != 0 || gaps.resyncsOutside != 0) {
        std::printf("; %s and %s outside what the ramp shows",
                    Plural(gaps.jumpsOutside, "jump", "jumps").c_str(),
                    Plural(gaps.resyncsOutside, "request", "requests").c_str());
    }
    std::printf("\n");
    if (first) {
        // Each gap: what a driver did wrong in one is seen here, the
        // counts above only say that something was.
        constexpr std::size_t kGapsShown = 8;
        for (std::size_t g = 0; g < first->gaps.size() && g < kGapsShown; ++g) {
            const RampGap& gap = first->gaps[g];
            std::printf("                 gap at %.3f s (position %lld): %lld frames, %lld "
                        "skipped, ",
                        seconds(gap.position), static_cast<long long>(gap.position),
                        static_cast<long long>(gap.frames),
                        static_cast<long long>(gap.skippedFrames));
            if (result.stallsMade != 0) {
                // Silence where the host itself was late is its own doing.
                std::printf("%lld silent in a half the host was late with, ",
                            static_cast<long long>(gap.droppedFrames));
            }
            std::printf("%llu lost, %llu duplicated, %llu changed; ", U(gap.lost),
                        U(gap.duplicated), U(gap.changed));
            const std::int64_t off = gap.latencyAfter - first->latencyFrames;
            const std::int64_t between = gap.latencyElsewhere - first->latencyFrames;
            if (gap.resumed && gap.wholeElsewhere) {
                std::printf("went on %lld frames %s, then resumed at the latency\n",
                            static_cast<long long>(between < 0 ? -between : between),
                            between > 0 ? "late" : "early");
            } else if (gap.resumed) {
                std::printf("resumed at the latency\n");
            } else if (gap.wholeElsewhere) {
                std::printf("went on %lld frames %s and never came back\n",
                            static_cast<long long>(off < 0 ? -off : off),
                            off > 0 ? "late" : "early");
            } else {
                std::printf("not right again before the run ended\n");
            }
        }
        if (first->gaps.size() > kGapsShown) {
            std::printf("                 and %llu more gaps\n",
                        U(first->gaps.size() - kGapsShown));
        }
    }
}

void ReportStalls(const StreamResult& result, const SwitchAnalysis& switches,
                  const Options& options, std::vector<std::string>& faults) {
    const double period = result.bufferSize / result.sampleRate;
    const StallCosts costs = AnalyseStalls(result.switches, switches, options.stallPeriods);
    std::printf("stalls:          %llu made, %d periods (%.1f ms) each inside bufferSwitch, "
                "every %.2f s of audio",
                U(result.stallsMade), options.stallPeriods, options.stallPeriods * period * 1000.0,
                options.stallEvery);
    // One period of blocking may fit in the device's own buffering; two
    // or more cannot, so each must cost the driver a gap.
    const bool mustGap = options.stallPeriods >= 2;
    const std::uint64_t wrong = costs.moreGaps + (mustGap ? costs.noGap : 0);
    if (result.stallsMade == 0) {
        std::printf(": the run leaves no room for one\n");
    } else if (costs.oneGap == costs.made) {
        std::printf(": each cost one gap\n");
    } else {
        std::printf(": %llu cost one gap, %llu none, %llu more than one", U(costs.oneGap),
                    U(costs.noGap), U(costs.moreGaps));
        if (costs.unjudged != 0) {
            std::printf(", %llu too near the end to judge", U(costs.unjudged));
        }
        std::printf("\n");
    }
    if (wrong != 0) {
        faults.push_back(Plural(wrong, "stall", "stalls") +
                         " in bufferSwitch did not cost exactly one gap");
    }
}
