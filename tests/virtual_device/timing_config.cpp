/*
 * Turns the raw fields of a TimingConfig into the values its model allows, and converts models,
 * late kinds and cables to text and back. The getters ignore or clamp a setting that doesn't fit
 * and leave the field itself unchanged. Parsing compares the text with what the name functions
 * return, so each name is spelled in one place, and unknown text gets a fallback instead of an
 * error.
 */
#include "tests/virtual_device/timing_config.h"

#include "tests/virtual_device/frame_clock.h"

#include <algorithm>
#include <cwctype>
#include <iterator>

namespace kv::vad {
namespace {

constexpr UINT32 kSeparateClocksJitterUs = 1000;
constexpr int kMaxPhasePercent = 99;

// ParseTimingKind finds only the kinds listed here; one left out would have a name that parses as
// PingPong.
constexpr TimingKind kTimingKinds[] = {TimingKind::PingPong, TimingKind::PingPongLateStart,
                                       TimingKind::SeparateClocks, TimingKind::LatePeriod,
                                       TimingKind::Lenient};
constexpr LateKind kLateKinds[] = {LateKind::Delay, LateKind::Coalesce, LateKind::Alternate};

bool SameText(const std::wstring& text, const wchar_t* name) {
    std::size_t i = 0;
    for (; i < text.size() && name[i] != L'\0'; ++i) {
        // Only `text` is lowered, so the names must be written in lower case to match at all.
        if (std::towlower(text[i]) != name[i]) {
            return false;
        }
    }
    // Both must end together, or a prefix would match: "pingpong" stops at index 8, where
    // "pingpong-late-start" still has a hyphen.
    return i == text.size() && name[i] == L'\0';
}

} // namespace

UINT32 TimingConfig::Jitter() const {
    if (kind == TimingKind::Lenient) {
        return 0;
    }
    // An explicit 0 is kept, which lets separate clocks run without jitter; only an unset value
    // takes the default.
    return jitterUs.value_or(kind == TimingKind::SeparateClocks ? kSeparateClocksJitterUs : 0);
}

int TimingConfig::Phase() const {
    // One clock has no phase of its own: its flows tick as their Starts placed
    // them. More than a period either way would make capture run a whole
    // packet ahead of or behind the render frames it carries.
    if (kind != TimingKind::SeparateClocks) {
        return 0;
    }
    // 100 comes out as 99 and -250 as -99, so the shift stays short of a whole period.
    return std::clamp(phasePercent, -kMaxPhasePercent, kMaxPhasePercent);
}

// Applies to every kind, lenient included. A limit of 2000 turns 3000 into 2000, which at 48000 Hz
// is 96 frames a second.
int TimingConfig::Ppm(Flow flow) const {
    return std::clamp(flow == Flow::Render ? renderPpm : capturePpm, -kMaxCrystalPpm,
                      kMaxCrystalPpm);
}

const wchar_t* TimingKindName(TimingKind kind) {
    switch (kind) {
    case TimingKind::PingPong:
        return L"pingpong";
    case TimingKind::PingPongLateStart:
        return L"pingpong-late-start";
    case TimingKind::SeparateClocks:
        return L"separate-clocks";
    case TimingKind::LatePeriod:
        return L"late-period";
    case TimingKind::Lenient:
        return L"lenient";
    }
    // Reached only by a value outside the enum; with no default label, a compiler can warn when a
    // new kind lacks a name.
    return L"?";
}

const wchar_t* LateKindName(LateKind kind) {
    switch (kind) {
    case LateKind::Delay:
        return L"delay";
    case LateKind::Coalesce:
        return L"coalesce";
    case LateKind::Alternate:
        return L"alternate";
    }
    return L"?";
}

TimingKind ParseTimingKind(const std::wstring& text) {
    const auto* found =
        std::find_if(std::begin(kTimingKinds), std::end(kTimingKinds),
                     [&](TimingKind k) { return SameText(text, TimingKindName(k)); });
    // The whole name is needed: "LATE-PERIOD" gives LatePeriod, while "late" matches nothing and
    // gives PingPong.
    return found != std::end(kTimingKinds) ? *found : TimingKind::PingPong;
}

LateKind ParseLateKind(const std::wstring& text) {
    const auto* found = std::find_if(std::begin(kLateKinds), std::end(kLateKinds),
                                     [&](LateKind k) { return SameText(text, LateKindName(k)); });
    return found != std::end(kLateKinds) ? *found : LateKind::Alternate;
}

const wchar_t* CableKindName(CableKind kind) {
    return kind == CableKind::Time ? L"time" : L"index";
}

// "INDEX" gives Index; a word that is neither name, such as "wire", gives the default, Time.
CableKind ParseCableKind(const std::wstring& text) {
    for (CableKind kind : {CableKind::Index, CableKind::Time}) {
        if (SameText(text, CableKindName(kind))) {
            return kind;
        }
    }
    return kDefaultCable;
}

} // namespace kv::vad
