/*
 * Builds a SystemConfig by laying registry values over a default-constructed one.
 * ReadRegistryConfig opens the top key, takes the system-wide values, passes the same open key to
 * ReadTiming and then has ReadEndpoint open one subkey for each flow. ReadDword and ReadText
 * report success and touch their output only then, so each setting stands alone and a failed read
 * leaves the field as it was. List values go through Numbers, which reduces text to the numbers in
 * it.
 */
#include "tests/virtual_device/registry_config.h"

#include "tests/virtual_device/frame_clock.h"

#include "platform/reg_key.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace kv::vad {
namespace {

// The type filter makes a value of another type fail like a missing one. A stored 0 succeeds, so
// zero and absent stay distinct.
bool ReadDword(HKEY key, const wchar_t* name, DWORD& out) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    out = value;
    return true;
}

bool ReadText(HKEY key, const wchar_t* name, std::wstring& out) {
    wchar_t buffer[1024] = {};
    // One character is held back, so the zeroed buffer ends in a terminator. Text that does not
    // fit makes the call fail, and the caller keeps its default instead of a truncated value.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return false;
    }
    out = buffer;
    return true;
}

// Unsigned numbers (decimal or 0x hex) separated by spaces or commas; pairs
// "a/b" come back as two consecutive entries.
std::vector<unsigned long> Numbers(const std::wstring& text) {
    std::vector<unsigned long> numbers;
    const wchar_t* p = text.c_str();
    while (*p != L'\0') {
        // A number starts at a digit and everything else is skipped, so "frames:128" gives 128 and
        // "-5" gives 5.
        if (std::iswdigit(*p)) {
            wchar_t* end = nullptr;
            // Base 0 takes the radix from the prefix: "0x3" is hexadecimal, "48000" decimal, and a
            // leading 0 means octal.
            numbers.push_back(std::wcstoul(p, &end, 0));
            p = end;
        } else {
            ++p;
        }
    }
    return numbers;
}

void ReadEndpoint(HKEY root, const std::wstring& path, EndpointConfig& config) {
    kv::RegKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
        return;
    }
    DWORD value = 0;
    std::wstring text;
    if (ReadDword(key.Get(), L"Present", value)) {
        config.present = value != 0;
    }
    if (ReadText(key.Get(), L"FriendlyName", text)) {
        config.friendlyName = text;
    }
    if (ReadText(key.Get(), L"Rates", text)) {
        // A list that is present replaces the default one whole; text without a number leaves it
        // empty.
        config.rates.clear();
        for (unsigned long rate : Numbers(text)) {
            config.rates.push_back(static_cast<DWORD>(rate));
        }
    }
    if (ReadText(key.Get(), L"Widths", text)) {
        const std::vector<unsigned long> bits = Numbers(text);
        config.widths.clear();
        // Testing i + 1 keeps both halves of a pair in range, also for an empty list. "16/16
        // 24/32" gives two widths; a last number without a partner, as in "16/16 24", is dropped.
        for (std::size_t i = 0; i + 1 < bits.size(); i += 2) {
            config.widths.push_back(
                SampleWidth{static_cast<WORD>(bits[i]), static_cast<WORD>(bits[i + 1])});
        }
    }
    if (ReadText(key.Get(), L"ChannelMasks", text)) {
        config.channelMasks.clear();
        for (unsigned long mask : Numbers(text)) {
            config.channelMasks.push_back(static_cast<DWORD>(mask));
        }
    }
    if (ReadDword(key.Get(), L"DefaultPeriod", value)) {
        config.defaultPeriod = value;
    }
    if (ReadDword(key.Get(), L"MinimumPeriod", value)) {
        config.minimumPeriod = value;
    }
    // "frames:128" gives Frames(128), and "bytes" without a number gives Bytes(1). The prefixes
    // are case-sensitive, and other text sets None, whereas a missing value leaves the default.
    if (ReadText(key.Get(), L"Alignment", text)) {
        const std::vector<unsigned long> n = Numbers(text);
        const UINT32 multiple = n.empty() ? 1 : static_cast<UINT32>(n.front());
        if (text.compare(0, 6, L"frames") == 0) {
            config.alignment = Alignment::Frames(multiple);
        } else if (text.compare(0, 5, L"bytes") == 0) {
            config.alignment = Alignment::Bytes(multiple);
        } else {
            config.alignment = Alignment::None();
        }
    }
}

// Reads the DWORD as two's complement before clamping; clamped as unsigned, a negative offset
// would end at the upper limit. With a limit of 2000, 0xFFFFFE0C gives -500 and 0xFFFEA070
// (-90000) gives -2000.
int Signed(DWORD value, int limit) {
    return std::clamp(static_cast<int>(static_cast<INT32>(value)), -limit, limit);
}

void ReadTiming(HKEY key, TimingConfig& timing) {
    std::wstring text;
    DWORD value = 0;
    if (ReadText(key, L"Timing", text)) {
        timing.kind = ParseTimingKind(text);
    }
    if (ReadDword(key, L"PhasePercent", value)) {
        // Only the sign is restored here; unlike the crystal offsets, the number is stored without
        // a clamp.
        timing.phasePercent = static_cast<int>(static_cast<INT32>(value));
    }
    if (ReadDword(key, L"JitterUs", value)) {
        timing.jitterUs = value;
    }
    if (ReadDword(key, L"LateEvery", value)) {
        timing.lateEvery = value;
    }
    if (ReadText(key, L"LateKind", text)) {
        timing.lateKind = ParseLateKind(text);
    }
    // Signed values, stored as their 32-bit two's complement.
    if (ReadDword(key, L"RenderPpm", value)) {
        timing.renderPpm = Signed(value, kMaxCrystalPpm);
    }
    if (ReadDword(key, L"CapturePpm", value)) {
        timing.capturePpm = Signed(value, kMaxCrystalPpm);
    }
    if (ReadDword(key, L"PositionStepUs", value)) {
        timing.positionStepUs = value;
    }
    if (ReadDword(key, L"PositionTrailFrames", value)) {
        timing.positionTrailFrames = value;
    }
    if (ReadDword(key, L"DropCapturePacketEvery", value)) {
        timing.dropCaptureEvery = value;
    }
}

} // namespace

SystemConfig ReadRegistryConfig(HKEY root, const wchar_t* path) {
    SystemConfig config;
    kv::RegKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) {
        // Without the top key neither endpoint subkey is looked up, and the caller gets the plain
        // defaults.
        return config;
    }
    DWORD value = 0;
    if (ReadDword(key.Get(), L"LoopbackDelay", value)) {
        config.loopbackDelayFrames = value;
    }
    std::wstring text;
    if (ReadText(key.Get(), L"RecordFile", text)) {
        config.recordFile = text;
    }
    if (ReadText(key.Get(), L"Cable", text)) {
        config.cable = ParseCableKind(text);
    }
    ReadTiming(key.Get(), config.timing);
    // The endpoint paths are full paths from root, not relative to the key opened above, so path
    // must not end in a backslash.
    ReadEndpoint(root, std::wstring(path) + L"\\Render", config.render);
    ReadEndpoint(root, std::wstring(path) + L"\\Capture", config.capture);
    return config;
}

} // namespace kv::vad
