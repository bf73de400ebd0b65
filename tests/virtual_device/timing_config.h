#pragma once

#include "tests/virtual_device/vad_types.h"

#include <windows.h>

#include <optional>
#include <string>

namespace kv::vad {

// How an exclusive event-driven stream is paced and handed its buffers. The
// documented protocol is a ping-pong of two one-period buffers with an event
// per buffer handed out; real devices differ in when their clock starts, how
// far apart their render and capture clocks run and how late their events
// come, so a test picks the behaviour it needs its code to survive.
enum class TimingKind {
    // Two one-period buffers: one pre-roll before Start, then exactly one
    // buffer handed out per event, the first one at Start.
    PingPong,
    // The same, with the device's clock (render and capture alike) starting
    // one period after Start.
    PingPongLateStart,
    // Ping-pong on separate render and capture clocks: capture's boundaries
    // are offset by a phase, and every event comes up to a jitter late.
    SeparateClocks,
    // Ping-pong with a late render event every few hundred periods.
    LatePeriod,
    // The device's first behaviour: a two-period render ring, one clock, the
    // first tick one period after Start.
    Lenient,
};

// What an injected late render event looks like to the client.
enum class LateKind {
    Delay,     // the event comes 1.5 periods after its boundary
    Coalesce,  // the event is not set; the next boundary's is
    Alternate, // delay first, then coalesce, and so on
};

// How the cable from render to capture joins the two streams' frames.
enum class CableKind {
    // By index: capture frame j carries render frame j (a later stream joins
    // the other at its last boundary), whatever the clocks do.
    Index,
    // By time, as a wire: capture frame j carries the render frame playing
    // at the instant it was sampled, so the clocks' phase, rates and start
    // skew show.
    Time,
};

// The cable of a device configured with none: a wire, as hardware has.
constexpr CableKind kDefaultCable = CableKind::Time;

struct TimingConfig {
    TimingKind kind = TimingKind::PingPong;
    // Separate clocks: capture's boundaries fall this signed percentage of a
    // period after render's (kept within -99..99).
    int phasePercent = 0;
    // Every model but lenient: each event is set up to this many microseconds
    // after its boundary. Unset: 1000 on separate clocks, 0 otherwise.
    std::optional<UINT32> jitterUs;
    // Late period: every this many render periods one event is late (0: never).
    UINT32 lateEvery = 150;
    LateKind lateKind = LateKind::Alternate;

    // Every model: each flow's crystal, a signed offset in parts per million
    // from the nominal rate (kept within -2000..2000). +500 makes the flow's
    // clock play or capture 1.0005 nominal seconds of frames per second: its
    // boundaries, events, IAudioClock position and packet times follow it.
    int renderPpm = 0;
    int capturePpm = 0;
    // IAudioClock's position register: it moves in steps of this many
    // microseconds' frames at the nominal rate (0: every frame), rounded
    // down, and trails the frames that passed the boundary by a FIFO of this
    // many frames (never below 0).
    UINT32 positionStepUs = 0;
    UINT32 positionTrailFrames = 0;
    // Capture: the device loses every this many packets (0: none), as if
    // nobody had read it; the packet after the loss says so.
    UINT32 dropCaptureEvery = 0;

    UINT32 Jitter() const;
    int Phase() const;
    int Ppm(Flow flow) const;
};

const wchar_t* TimingKindName(TimingKind kind);
const wchar_t* LateKindName(LateKind kind);
// Unknown text gives the strictest model.
TimingKind ParseTimingKind(const std::wstring& text);
// Unknown text gives the default, alternate.
LateKind ParseLateKind(const std::wstring& text);
const wchar_t* CableKindName(CableKind kind);
// Unknown text gives kDefaultCable.
CableKind ParseCableKind(const std::wstring& text);

} // namespace kv::vad
