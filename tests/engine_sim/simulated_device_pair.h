#pragma once

#include <cstdint>

namespace kv::engine::sim {

// A late render event every `lateEvery` periods, shaped as a real device or
// machine makes it.
enum class LateShape {
    None,
    Delay,       // the event comes 1.5 periods after its boundary
    Coalesce,    // the event is never set; the next boundary's stands for it
    HostOverrun, // the host blocks in its switch for `overrunPeriods`
};

// A render and a capture device on crystals of their own, the wire between
// them, and a host, in simulated time: no thread, no wait, no clock but the
// simulation's. The documented exclusive rules hold: two one-period render
// buffers, the next one handed out at each boundary and refused before it, a
// write after its period began is lost; capture packets become readable when
// their last frame was sampled, stamped with their first frame's device
// position and time. The wire carries what render played when a capture
// frame was sampled.
struct PairConfig {
    std::uint32_t rate = 48000;
    std::uint32_t period = 160;
    double renderPpm = 0;
    double capturePpm = 0;
    // Every render event up to this late, and the thread up to this much
    // after the event (both uniform).
    double jitterUs = 0;
    double wakeLatencyUs = 30;
    // The render clock's position moves in steps of this long (0: exact) and
    // trails the boundary by a hardware FIFO of this many frames (the wire
    // carries the same delay).
    double positionStepUs = 0;
    std::uint32_t trailFrames = 0;
    // Render starts this many periods later than the driver asks: a phase
    // between the two clocks the driver did not choose.
    double extraPhasePeriods = 0;
    std::uint32_t lateEvery = 0;
    LateShape late = LateShape::None;
    double overrunPeriods = 3;
    double hostUs = 50;
    // Every this many capture packets one is lost (0: never); the next comes
    // with the discontinuity flag.
    std::uint32_t dropCaptureEvery = 0;
    // The thread's first wake after render's Start comes this many periods
    // late (a busy machine holding it up).
    double firstWakeLatePeriods = 0;
    std::uint32_t safetyOffset = 0;
    bool render = true;
    bool capture = true;
    bool resampler = true;
    std::uint32_t seed = 1;
    double seconds = 600;
};

struct PairResult {
    std::uint64_t switches = 0;
    // Host switches whose half was the same as the one before.
    std::uint64_t halfRepeats = 0;
    // Switches whose sample position did not follow the last by exactly one
    // period (jumps over lost periods are counted apart).
    std::uint64_t positionJumps = 0;
    std::uint64_t gaps = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t latencyChanges = 0;
    std::uint64_t lostPeriods = 0;     // as the routine counted them
    std::uint64_t underrunPeriods = 0; // render periods the device played unwritten
    std::uint64_t wrongHalves = 0;     // a write of another half than its slot's
    std::uint64_t refusedWrites = 0;
    std::int64_t reportedRoundTrip = 0;
    // From the ramp, at the first input frame that carries audio.
    std::int64_t firstRoundTrip = 0;
    bool startWhole = false; // that frame carries host frame 0
    // How far the true offset between the two timelines lies from a frame's
    // edge, in frames: the capture frame sampled right at a render frame's
    // edge carries either, and a round trip is then only known to one.
    double phaseFromEdge = 0.5;
    // Input frames that carry audio at another latency than the first one
    // (locked clocks), or that break the ramp's slope (resampled).
    std::uint64_t brokenFrames = 0;
    // Input frames after the first arrival that are silent although the
    // output due there was played.
    std::uint64_t silentFrames = 0;
    std::uint64_t longestSilence = 0;
    bool resampled = false;
    double steeredPpm = 0;
    // Resampled: how far the latency wandered from the reported one after
    // the resampler locked on (frames).
    double latencyWander = 0;
};

PairResult RunPair(const PairConfig& config);

} // namespace kv::engine::sim
