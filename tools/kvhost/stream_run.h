#pragma once

#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/sample_format.h"
#include "tools/kvhost/switch_analysis.h"
#include "tools/kvhost/tone.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class OutputSignal { Silence, Tone, Ramp };

// What one run asks of the driver.
struct StreamPlan {
    int outputs = 0; // channels 0 .. outputs - 1
    int inputs = 0;  // channels 0 .. inputs - 1, kept for the caller
    OutputSignal signal = OutputSignal::Silence;
    double toneFrequency = 1000.0;
    double seconds = 1.0;
    const char* activity = "running"; // for the progress lines
    // Output c feeds input c (a loopback): the ramp on output c is made as
    // wide as the narrower of the two types, so that it survives the trip.
    bool paired = false;
    // Busy threads from before createBuffers to after disposeBuffers.
    int loadThreads = 0;
    // Every `stallEverySeconds` of audio (0: never) the host blocks inside
    // bufferSwitch for `stallPeriods` periods, as a host does whose
    // processing overran. None so near the end that the loop, `loopDelay`
    // frames of its own added to the driver's latencies, cannot bring the
    // gap back before the run ends.
    double stallEverySeconds = 0;
    int stallPeriods = 2;
    long loopDelay = 0;
};

// The driver's thread as the host measured it: GetThreadTimes of the thread
// that called bufferSwitch, from the start of the first call until just
// before stop(), and the wall time spent inside this host's bufferSwitch in
// the same window less its deliberate stalls (an upper bound of the host's
// own CPU time there).
struct ThreadCpu {
    bool measured = false;
    double threadSeconds = 0;
    double hostSeconds = 0;
    std::uint64_t switches = 0;
    double tickSeconds = 0; // GetThreadTimes' granularity
    unsigned threadsSeen = 0;
};

struct StreamResult {
    std::int32_t bufferSize = 0;
    double sampleRate = 0;
    bool latenciesKnown = false;
    std::int32_t inputLatency = 0;
    std::int32_t outputLatency = 0;
    std::vector<SampleFormat> outputFormats;
    std::vector<SampleFormat> inputFormats;
    std::vector<std::string> outputNames;
    std::vector<std::string> inputNames;
    std::vector<int> rampBits; // per output channel
    // Every input half the host was handed, one timeline per channel: the
    // half handed with position S is at frame S - timelineOrigin, and
    // positions never handed are silence. capturedFrames runs to the end of
    // the last half kept.
    std::vector<std::vector<unsigned char>> captured;
    std::size_t capturedFrames = 0;
    std::int64_t timelineOrigin = 0; // the first switch's position
    std::uint64_t framesPlayed = 0;  // frames the host wrote
    std::vector<SwitchRecord> switches;
    std::uint64_t switchesBeyondRecord = 0;
    // kAsioResyncRequest messages, and the position the host expected next
    // when each came (as many as were kept).
    std::uint64_t resyncRequests = 0;
    std::vector<std::int64_t> resyncPositions;
    std::uint64_t stallsMade = 0;
    int loadThreads = 0; // busy threads that ran
    ThreadCpu cpu;
    double wallSeconds = 0;
    bool resetRequested = false;
    bool latenciesChanged = false;
    // What getLatencies said before the run, when the driver changed it.
    std::int32_t firstInputLatency = 0;
    std::int32_t firstOutputLatency = 0;
    bool threadEndedAfterDispose = true;
};

// Creates buffers for the plan, starts the driver, fills the outputs and keeps
// the inputs for `seconds` of audio, stops and disposes the buffers. Shows
// progress on stderr. False (after reporting the failing call) when the
// driver refused or stopped calling back; the buffers are disposed either
// way.
bool RunStream(const DriverSession& driver, const StreamPlan& plan, StreamResult& result);

// Opens the driver named `name` (empty: the first listed), sets `rate`
// unless it is 0, and reads its channel counts; false after reporting why.
bool OpenAndCountChannels(DriverSession& driver, const std::string& name, double rate,
                          std::int32_t& inputs, std::int32_t& outputs);
