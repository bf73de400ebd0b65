#pragma once

#include "tests/virtual_device/endpoint_config.h"

#include <windows.h>

namespace kv::vad {

// How a test configures the COM server, which runs inside a host it does not
// control. Read once, when the server's first enumerator is created (and again
// once every object of the server is gone):
//
//   HKCU\Software\KorvanTests\VirtualAudio
//     LoopbackDelay  REG_DWORD  frames of silence before the rendered frames
//                               reach the capture endpoint (default 0)
//     RecordFile     REG_SZ     file that receives the render stream's frames,
//                               raw and interleaved in its format
//     Timing         REG_SZ     how event-driven streams are paced: pingpong
//                               (default, also for unknown text),
//                               pingpong-late-start, separate-clocks,
//                               late-period or lenient
//     PhasePercent   REG_DWORD  separate-clocks: capture's boundaries after
//                               render's, a signed 32-bit percent of a period
//                               (-99..99; default 0)
//     JitterUs       REG_DWORD  every model but lenient: each event up to this
//                               many microseconds after its boundary (default
//                               1000 for separate-clocks, 0 otherwise)
//     LateEvery      REG_DWORD  late-period: one late render event every this
//                               many render periods (default 150; 0: none)
//     LateKind       REG_SZ     late-period: delay (1.5 periods late),
//                               coalesce (set with the next boundary's) or
//                               alternate (default)
//     RenderPpm,     REG_DWORD  every model: each flow's crystal, a signed
//     CapturePpm                32-bit offset in parts per million
//                               (-2000..2000; default 0)
//     PositionStepUs REG_DWORD  IAudioClock moves in steps of this many
//                               microseconds' frames (default 0: every frame)
//     PositionTrailFrames
//                    REG_DWORD  and trails the boundary by this many frames
//                               (default 0)
//     DropCapturePacketEvery
//                    REG_DWORD  capture loses every this many packets, the
//                               next one flagged a discontinuity (default 0)
//     Cable          REG_SZ     how the cable joins the streams: index
//                               (capture frame j is render frame j) or time
//                               (the render frame playing when capture frame
//                               j was sampled); none or unknown text:
//                               kDefaultCable (timing_config.h)
//     Render\, Capture\         one key per endpoint, all values optional:
//       Present        REG_DWORD  0: the endpoint does not exist
//       FriendlyName   REG_SZ
//       Rates          REG_SZ     "44100 48000 96000"
//       Widths         REG_SZ     valid/container bits: "16/16 24/32"
//       ChannelMasks   REG_SZ     "0x3 0xF"
//       DefaultPeriod  REG_DWORD  100-ns units
//       MinimumPeriod  REG_DWORD  100-ns units
//       Alignment      REG_SZ     "none", "frames:N" or "bytes:N"
//
// Lists take spaces or commas. A missing key or value keeps the default.
constexpr const wchar_t* kConfigKey = L"Software\\KorvanTests\\VirtualAudio";

SystemConfig ReadRegistryConfig(HKEY root = HKEY_CURRENT_USER, const wchar_t* path = kConfigKey);

} // namespace kv::vad
