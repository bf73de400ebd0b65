/*
 * Plays a test ramp on a driver's outputs, records the matching inputs, and judges whether every
 * frame came back unchanged and as late as the driver claims. One RunStream call fills a
 * StreamResult, and the whole report is computed from it after streaming has ended. The
 * per-channel ramp analyses come first, because the start, latency and gap sections all build on
 * them. Findings that count against the driver are collected as text in one list, so a failed
 * check does not stop the later ones, and that list alone decides between PASS and FAIL.
 */
#include "tools/kvhost/commands.h"

#include "tools/kvhost/busy_load.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/gap_report.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/report_text.h"
#include "tools/kvhost/stream_run.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Estimates the driver's own CPU cost per period by subtracting this host's share from the CPU
// time of the thread that calls bufferSwitch. With 0.5 s of thread CPU, 0.1 s in the host and 1000
// switches, that is 500 - 100 = 400 us, or 4 % of a 10 ms period. The switch count divides every
// figure, so it must be nonzero whenever measured is set.
void PrintDriverCpu(const ThreadCpu& cpu, double period) {
    if (!cpu.measured) {
        std::printf("driver CPU:      not measured (GetThreadTimes on the bufferSwitch thread "
                    "failed)\n");
        return;
    }
    const double switches = static_cast<double>(cpu.switches);
    const double thread = cpu.threadSeconds / switches;
    const double host = cpu.hostSeconds / switches;
    // The two operands are different clocks: thread is CPU time, host is wall time. Time the host
    // spends blocked counts only in the second, so the difference can fall below zero and is held
    // at 0.
    const double driver = thread > host ? thread - host : 0.0;
    // One clock tick of uncertainty is spread over all the switches, so a longer run gives a finer
    // figure: a 10 ms tick over 1000 switches is 10 us per period.
    const double resolution = cpu.tickSeconds / switches;
    std::printf("driver CPU:      %.1f us per period (%.2f %% of the period)\n", driver * 1e6,
                100.0 * driver / period);
    std::printf("                 = %.1f us CPU of the thread calling bufferSwitch "
                "(GetThreadTimes, first switch to stop)\n"
                "                 - %.1f us wall time inside this host's bufferSwitch; "
                "resolution %.1f us per period\n",
                thread * 1e6, host * 1e6, resolution * 1e6);
    if (cpu.threadsSeen > 1) {
        std::printf("                 bufferSwitch came from %u threads; measured: the first\n",
                    cpu.threadsSeen);
    }
}

} // namespace

// Returns kExitDriverFailed when no measurement could be made (opening, channel count or streaming
// failed) and kExitCheckFailed when a completed run has faults, so a caller can tell the two
// apart.
int LoopbackCommand(const Options& options) {
    DriverSession driver;
    std::int32_t inputs = 0, outputs = 0;
    if (!OpenAndCountChannels(driver, options.driver, options.rate, inputs, outputs)) {
        return kExitDriverFailed;
    }
    // A loopback channel needs one input and one output, so the smaller count is the limit: 4 in
    // and 2 out make 2 pairs, and a request for 3 is refused. A request of 0 passes this test and
    // takes every pair below.
    const std::int32_t pairs = inputs < outputs ? inputs : outputs;
    if (pairs <= 0 || options.channels > pairs) {
        driver.Report("getChannels()", std::to_string(inputs) + " in, " + std::to_string(outputs) +
                                           " out, " +
                                           std::to_string(options.channels ? options.channels : 1) +
                                           " loopback pairs wanted");
        return kExitDriverFailed;
    }
    StreamPlan plan;
    // Both counts stay equal so that one index means the same pair in the output and the input
    // arrays of the result.
    plan.outputs = plan.inputs = options.channels ? options.channels : pairs;
    plan.signal = OutputSignal::Ramp;
    plan.seconds = options.seconds > 0 ? options.seconds : 3.0;
    plan.activity = "loopback";
    plan.paired = true;
    plan.loadThreads = options.load;
    plan.stallEverySeconds = options.stallEvery;
    plan.stallPeriods = options.stallPeriods;
    plan.loopDelay = options.loopDelay;
    StreamResult result;
    if (!RunStream(driver, plan, result)) {
        return kExitDriverFailed;
    }

    // Length of one buffer in seconds: 480 samples at 48000 Hz give 0.01. The CPU share at the end
    // is measured against it too.
    const double period = result.bufferSize / result.sampleRate;
    // Positions count from wherever the driver's timeline began, so the origin comes off before a
    // position is turned into seconds.
    const auto seconds = [&result](std::int64_t position) {
        return static_cast<double>(position - result.timelineOrigin) / result.sampleRate;
    };
    std::vector<std::string> faults;
    std::printf("kvhost loopback: %s, %d channels, %.2f s\n", driver.Name().c_str(), plan.inputs,
                static_cast<double>(result.framesPlayed) / result.sampleRate);
    // Formats and ramp width are shown for the first channel only. Element 0 exists because a run
    // without a single pair was refused above.
    std::printf("stream:          %.0f Hz, %d samples per buffer (%.2f ms), %s out, %s in, "
                "%d-bit ramp\n",
                result.sampleRate, static_cast<int>(result.bufferSize), period * 1000.0,
                SampleTypeName(result.outputFormats[0].type),
                SampleTypeName(result.inputFormats[0].type), result.rampBits[0]);
    PrintLoad(options.load, result.loadThreads);

    const Timeline timeline = TimelineOf(result.switches, result.bufferSize);
    std::vector<TimelineRampAnalysis> ramps;
    const TimelineRampAnalysis* first = nullptr; // the first channel with a ramp
    // An entry is stored for every channel, even one without a ramp, so that ramps[c] stays the
    // analysis of channel c in the loops below.
    for (int c = 0; c < plan.inputs; ++c) {
        const auto index = static_cast<std::size_t>(c);
        ramps.push_back(AnalyseTimelineRamp(result.inputFormats[index],
                                            result.captured[index].data(), result.capturedFrames,
                                            timeline, c, result.rampBits[index]));
    }
    // This pass is separate from the one that fills the vector because first points into it: a
    // push_back after that could move the elements and leave the pointer dangling.
    for (int c = 0; c < plan.inputs; ++c) {
        const auto index = static_cast<std::size_t>(c);
        const TimelineRampAnalysis& ramp = ramps[index];
        const std::string channel = std::to_string(c + 1);
        std::printf("channel %d:       %s -> %s: ", c + 1, result.outputNames[index].c_str(),
                    result.inputNames[index].c_str());
        if (!ramp.found) {
            // The temporary string built for the "not silence" text lives until the whole printf
            // expression ends, so its c_str() is still valid while printing.
            std::printf("no ramp in %llu frames captured (%s)\n", U(result.capturedFrames),
                        ramp.soundingFrames == 0
                            ? "all silence"
                            : (std::to_string(ramp.soundingFrames) + " not silence").c_str());
            faults.push_back("no ramp on channel " + channel);
            continue;
        }
        std::printf("%llu frames checked, %llu lost, %llu duplicated, %llu changed, latency "
                    "%lld frames, %s",
                    U(ramp.framesChecked), U(ramp.lost), U(ramp.duplicated), U(ramp.changed),
                    static_cast<long long>(ramp.latencyFrames),
                    Plural(ramp.gaps.size(), "gap", "gaps").c_str());
        // A negative position means no fault was found; 0 is a valid position.
        if (ramp.firstFaultPosition >= 0) {
            std::printf(", first fault at position %lld (%.3f s)",
                        static_cast<long long>(ramp.firstFaultPosition),
                        seconds(ramp.firstFaultPosition));
        }
        std::printf("\n");
        // Inside a gap the audio that could not be played or captured in
        // time is lost once: that is the gap, which the gap line holds
        // against the driver's own count. Anywhere else a fault is a fault.
        std::uint64_t inGaps = 0;
        for (const RampGap& gap : ramp.gaps) {
            inGaps += gap.lost + gap.duplicated + gap.changed;
        }
        // With 480 frames lost in all and one gap that accounts for 480, nothing is added; with
        // 481 lost, one frame went missing elsewhere and the channel fails.
        if (ramp.lost + ramp.duplicated + ramp.changed > inGaps) {
            faults.push_back("frames lost, duplicated or changed on channel " + channel +
                             " outside the gaps");
        }
        // Gap counts are compared only when the latencies agree, so a shifted channel adds one
        // fault here rather than two.
        if (!first) {
            first = &ramp;
        } else if (ramp.latencyFrames != first->latencyFrames) {
            faults.push_back("channel " + channel + " is " +
                             std::to_string(ramp.latencyFrames - first->latencyFrames) +
                             " frames off channel 1");
        } else if (ramp.gaps.size() != first->gaps.size()) {
            faults.push_back("channel " + channel + " has " + std::to_string(ramp.gaps.size()) +
                             " gaps, channel 1 " + std::to_string(first->gaps.size()));
        }
    }

    // The very first frame written must be the first one heard: anything
    // else is audio the start of the stream lost, unless the loop itself is
    // known to lose that much.
    bool startIntact = true;
    for (int c = 0; c < plan.inputs; ++c) {
        const TimelineRampAnalysis& ramp = ramps[static_cast<std::size_t>(c)];
        if (!ramp.found || ramp.lostAtStart == 0) {
            continue;
        }
        // An allowance of 256 lets 200 lost frames pass with a note, while 300 fail. The default
        // of 0 lets nothing pass, as channels without a loss were skipped above. The cast relies
        // on the option not being negative, which its parsing range ensures.
        if (ramp.lostAtStart <= static_cast<std::uint64_t>(options.loopStartLoss)) {
            std::printf("start:           channel %d: first frame heard is ramp frame %lu, not "
                        "%lu: %llu frames lost, no more than the loop's own %ld\n",
                        c + 1, static_cast<unsigned long>(ramp.firstHeardFrame),
                        static_cast<unsigned long>(ramp.firstWrittenFrame), U(ramp.lostAtStart),
                        options.loopStartLoss);
            // A tolerated loss is no fault, but it still rules out the line below saying that the
            // first written frame was heard first.
            startIntact = false;
            continue;
        }
        std::printf("start:           channel %d: first frame heard is ramp frame %lu, not %lu: "
                    "%llu frames written before it were lost\n",
                    c + 1, static_cast<unsigned long>(ramp.firstHeardFrame),
                    static_cast<unsigned long>(ramp.firstWrittenFrame), U(ramp.lostAtStart));
        faults.push_back("start: first frame heard is ramp frame " +
                         std::to_string(ramp.firstHeardFrame) + " on channel " +
                         std::to_string(c + 1));
        startIntact = false;
    }
    // The flag also stays true when no channel had a ramp, hence the second test before first is
    // used.
    if (startIntact && first) {
        std::printf("start:           ramp frame %lu, the first written, heard first at position "
                    "%lld\n",
                    static_cast<unsigned long>(first->firstWrittenFrame),
                    static_cast<long long>(first->firstHeardPosition));
    }

    if (!result.latenciesKnown) {
        std::printf("latency:         getLatencies() failed after createBuffers()\n");
        faults.push_back("getLatencies() failed");
    } else if (first) {
        const std::int64_t latency = first->latencyFrames;
        // Widening the first operand makes the addition 64-bit, so two large 32-bit latencies
        // cannot overflow.
        const std::int64_t reported = std::int64_t{result.inputLatency} + result.outputLatency;
        const std::int64_t driverPart = latency - options.loopDelay;
        std::printf("latency:         %lld frames (%.2f ms) measured",
                    static_cast<long long>(latency),
                    1000.0 * static_cast<double>(latency) / result.sampleRate);
        if (options.loopDelay != 0) {
            std::printf(", %lld less the loop's own %ld", static_cast<long long>(driverPart),
                        options.loopDelay);
        }
        // Exactly: a host that follows the position puts its output and
        // reads its input by getLatencies, so a frame off is a frame wrong.
        std::printf(", %lld reported by getLatencies (%d in + %d out",
                    static_cast<long long>(reported), static_cast<int>(result.inputLatency),
                    static_cast<int>(result.outputLatency));
        // This text goes inside the parenthesis opened above, which is closed only after it.
        if (result.latenciesChanged) {
            std::printf(", after kAsioLatenciesChanged; %d + %d before",
                        static_cast<int>(result.firstInputLatency),
                        static_cast<int>(result.firstOutputLatency));
        }
        std::printf("), ");
        // With 1100 frames measured, a loop delay of 100 and 480 + 512 reported, this is 1000 -
        // 992 = +8: within a tolerance of 8, a fault with 7. The tolerance applies in both
        // directions.
        const std::int64_t off = driverPart - reported;
        if (off == 0) {
            std::printf("equal\n");
        } else if (off <= options.latencyTolerance && -off <= options.latencyTolerance) {
            std::printf("within %ld (%+lld frames)\n", options.latencyTolerance,
                        static_cast<long long>(off));
        } else {
            std::printf("NOT equal (%+lld frames)\n",
                        static_cast<long long>(driverPart - reported));
            faults.push_back("measured latency is not what getLatencies reports");
        }
    }

    const SwitchAnalysis switches =
        AnalyseSwitches(result.switches, result.bufferSize, result.sampleRate);
    // When no channel carried a ramp, first is still null here.
    ReportGaps(result, switches, first, faults);
    if (options.stallEvery > 0) {
        ReportStalls(result, switches, options, faults);
    }

    // Switches that did not fit the record are added to the total only; the other figures come
    // from the recorded ones. Neither these counts nor the reset note below adds a fault at this
    // point.
    std::printf("buffer switches: %llu, %llu missed, %llu late, %llu out of turn, %llu with a "
                "stalled position; longest gap %.2f periods\n",
                U(switches.switches + result.switchesBeyondRecord), U(switches.missed),
                U(switches.late), U(switches.indexOutOfTurn), U(switches.positionStalled),
                switches.longestGapPeriods);
    PrintDriverCpu(result.cpu, period);
    if (result.resetRequested) {
        std::printf("note:            the driver asked for a reset during the run\n");
    }
    if (!result.threadEndedAfterDispose) {
        faults.push_back("the driver's thread still ran after disposeBuffers()");
    }

    if (faults.empty()) {
        std::printf("result:          PASS\n");
        return kExitOk;
    }
    std::printf("result:          FAIL");
    // The first fault follows a colon and the later ones a semicolon, as in "FAIL: a; b".
    for (std::size_t i = 0; i < faults.size(); ++i) {
        std::printf("%s%s", i ? "; " : ": ", faults[i].c_str());
    }
    std::printf("\n");
    return kExitCheckFailed;
}
