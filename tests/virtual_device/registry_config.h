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
