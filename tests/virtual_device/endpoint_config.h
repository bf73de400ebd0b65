#pragma once

#include "tests/virtual_device/timing_config.h"
#include "tests/virtual_device/topology_graph.h"
#include "tests/virtual_device/vad_types.h"

#include <windows.h>
#include <mmreg.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kv::vad {

// 100-ns units per millisecond.
constexpr REFERENCE_TIME kHnsPerMs = 10000;

struct SampleWidth {
    WORD validBits;
    WORD containerBits;
};

// How an event-driven exclusive buffer must be sized. Real HD Audio hardware
// wants 128-byte multiples, so two formats at one rate can be given different
// frame counts for the same duration.
class Alignment {
public:
    enum class Kind { None, Frames, Bytes };

    static Alignment None() { return Alignment(Kind::None, 1); }
    static Alignment Frames(UINT32 multiple) { return Alignment(Kind::Frames, multiple); }
    static Alignment Bytes(UINT32 multiple) { return Alignment(Kind::Bytes, multiple); }

    // The smallest aligned frame count that is not below `frames`.
    UINT32 Align(UINT32 frames, UINT32 blockAlign) const;

    Kind kind() const { return m_kind; }
    UINT32 multiple() const { return m_multiple; }

private:
    Alignment(Kind kind, UINT32 multiple) : m_kind(kind), m_multiple(multiple ? multiple : 1) {}
    Kind m_kind;
    UINT32 m_multiple;
};

// What an exclusive client asking for a period below the minimum gets: real
// endpoints refuse it, the documentation promises clamping.
enum class BelowMinimumPeriod { Reject, Clamp };

struct EndpointConfig {
    bool present = true;
    std::wstring friendlyName;
    std::wstring id;

    // The exclusive formats of the endpoint, for IAudioClient and for the
    // host pin's IKsFormatSupport alike. A channel mask stands for a layout
    // with as many channels as it has bits set.
    std::vector<DWORD> rates{44100, 48000, 88200, 96000, 176400, 192000};
    std::vector<SampleWidth> widths{{16, 16}, {24, 32}};
    std::vector<DWORD> channelMasks{0x3};

    REFERENCE_TIME defaultPeriod = 10 * kHnsPerMs;
    REFERENCE_TIME minimumPeriod = 3 * kHnsPerMs;
    BelowMinimumPeriod belowMinimum = BelowMinimumPeriod::Reject;
    Alignment alignment = Alignment::Bytes(128);
    // Whether timer-driven exclusive buffers must be aligned too; drivers
    // differ, and most streams here are event-driven.
    bool alignTimerDriven = false;
    REFERENCE_TIME maxEventBufferDuration = 5000 * kHnsPerMs;
    REFERENCE_TIME maxTimerBufferDuration = 2000 * kHnsPerMs;
    UINT32 maxBufferFrames = 0; // 0: no limit beyond the durations

    // Shared mode, off unless a test asks for it (most endpoints here stand
    // for the exclusive-only device). When offered: the engine mixes at the
    // mix format (GetMixFormat: the first rate and layout, and 32-bit float
    // when `floatMix`, else the first width), takes only that format, makes
    // a buffer of at least the duration asked for and two engine periods,
    // and signals once per engine period (the default period).
    bool sharedMode = false;
    bool floatMix = true;
    // What every exclusive Initialize answers when not S_OK: another program
    // holds the device, or the system forbids exclusive mode.
    HRESULT exclusiveRefusal = S_OK;

    TopologyGraph topology;
    bool hasPreferredFormat = false;
    WAVEFORMATEXTENSIBLE preferredFormat{};

    static EndpointConfig DefaultRender();
    static EndpointConfig DefaultCapture();
};

struct SystemConfig {
    EndpointConfig render = EndpointConfig::DefaultRender();
    EndpointConfig capture = EndpointConfig::DefaultCapture();
    UINT32 loopbackDelayFrames = 0;
    // How the cable joins render's frames to capture's.
    CableKind cable = kDefaultCable;
    std::wstring recordFile; // raw frames of the render stream, when set
    std::size_t maxRecordedBytes = 64u << 20;
    // How event-driven streams are paced; each stream keeps the model it was
    // initialised with.
    TimingConfig timing;

    EndpointConfig& Endpoint(Flow flow) { return flow == Flow::Render ? render : capture; }
};

} // namespace kv::vad
