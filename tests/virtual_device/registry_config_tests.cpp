/*
 * Checks ReadRegistryConfig against a real key under HKEY_CURRENT_USER. Each case writes its
 * values through the RegistryTest fixture, reads the whole configuration back from that key and
 * compares the part it is about. Two tables drive the tests, one for the timing model and one for
 * crystals, position register, packet loss and cable. The fixture deletes the key after each case,
 * which the cases with absent values depend on.
 */
#include "tests/virtual_device/registry_config.h"

#include "tests/support/case_label.h"

#include "platform/reg_key.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>

namespace kv::vad::test {
namespace {

constexpr std::optional<DWORD> kAbsent = std::nullopt;

// What the registry holds (null text and kAbsent: no value) and the timing
// read from it.
struct TimingCase {
    const char* label;
    const wchar_t* timing;
    std::optional<DWORD> phasePercent;
    std::optional<DWORD> jitterUs;
    std::optional<DWORD> lateEvery;
    const wchar_t* lateKind;
    // Expected results start here. The phase and jitter are what Phase() and Jitter() return for
    // the model, which can differ from the numbers stored.
    TimingKind kind;
    int phase;
    UINT32 jitter;
    UINT32 every;
    LateKind late;
};

// Gives each case an empty key of its own to fill. SetText and SetDword write nothing for null or
// kAbsent, so a case can tell a missing value from a stored zero or empty text.
template <typename Case> class RegistryTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's keys. Cases
        // within one process share the path and rely on TearDown to empty it.
        m_path = L"Software\\KorvanTests\\VirtualAudioConfigTest\\" +
                 std::to_wstring(GetCurrentProcessId());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without
        // its key.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, m_key.Receive(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // The handle goes before the tree: Windows only marks a key for deletion while a handle to
        // it is open, and the next SetUp would meet that dying key at the same path.
        m_key.Reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }
    void SetText(const wchar_t* name, const wchar_t* text) {
        if (text) {
            // REG_SZ data is sized in bytes with its terminator: "pingpong" has 8 characters and
            // is stored as 18 bytes.
            RegSetValueExW(m_key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
        }
    }
    void SetDword(const wchar_t* name, std::optional<DWORD> value) {
        if (value) {
            RegSetValueExW(m_key.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value),
                           sizeof(DWORD));
        }
    }

    std::wstring m_path;
    kv::RegKey m_key;
};

using RegistryTiming = RegistryTest<TimingCase>;

// Compares the phase and jitter through their accessors, since these depend on the model: a stored
// phase of 30 counts as 0 under pingpong, and separate-clocks without a stored jitter gives 1000.
// The late-event fields are compared as stored.
TEST_P(RegistryTiming, GivesTheTimingModelItNames) {
    const TimingCase& c = GetParam();
    SetText(L"Timing", c.timing);
    SetDword(L"PhasePercent", c.phasePercent);
    SetDword(L"JitterUs", c.jitterUs);
    SetDword(L"LateEvery", c.lateEvery);
    SetText(L"LateKind", c.lateKind);
    const TimingConfig timing = ReadRegistryConfig(HKEY_CURRENT_USER, m_path.c_str()).timing;
    EXPECT_EQ(timing.kind, c.kind);
    EXPECT_EQ(timing.Phase(), c.phase);
    EXPECT_EQ(timing.Jitter(), c.jitter);
    EXPECT_EQ(timing.lateEvery, c.every);
    EXPECT_EQ(timing.lateKind, c.late);
}

// -40 as a REG_DWORD holds it: 2^32 - 40.
constexpr DWORD kMinus40 = 0xFFFFFFD8;
constexpr TimingKind kPingPong = TimingKind::PingPong;
constexpr TimingKind kSeparate = TimingKind::SeparateClocks;
constexpr TimingKind kLatePeriod = TimingKind::LatePeriod;
constexpr LateKind kAlternate = LateKind::Alternate;

// Each row gives the five registry inputs and then the five expected results. The first row pins
// the defaults; the last shows that unknown names end at the same ones instead of failing the
// read.
const TimingCase kTimingCases[] = {
    {"Absent", nullptr, kAbsent, kAbsent, kAbsent, nullptr, kPingPong, 0, 0, 150, kAlternate},
    {"SeparateClocksNegativePhase", L"separate-clocks", kMinus40, kAbsent, kAbsent, nullptr,
     kSeparate, -40, 1000, 150, kAlternate},
    {"SeparateClocksOwnJitter", L"separate-clocks", 25, 250, kAbsent, nullptr, kSeparate, 25, 250,
     150, kAlternate},
    // A phase means nothing on one clock; a jitter does.
    {"PingPongWithJitterAndPhase", L"pingpong", 30, 300, kAbsent, nullptr, kPingPong, 0, 300, 150,
     kAlternate},
    {"LateStart", L"pingpong-late-start", kAbsent, kAbsent, kAbsent, nullptr,
     TimingKind::PingPongLateStart, 0, 0, 150, kAlternate},
    {"LatePeriodCoalescing", L"late-period", kAbsent, kAbsent, 20, L"coalesce", kLatePeriod, 0, 0,
     20, LateKind::Coalesce},
    {"LatePeriodDelaying", L"late-period", kAbsent, kAbsent, kAbsent, L"delay", kLatePeriod, 0, 0,
     150, LateKind::Delay},
    {"LenientTakesNoJitter", L"lenient", kAbsent, 500, kAbsent, nullptr, TimingKind::Lenient, 0, 0,
     150, kAlternate},
    {"UnknownNamesGiveTheDefaults", L"strict", kAbsent, kAbsent, kAbsent, L"sometimes", kPingPong,
     0, 0, 150, kAlternate},
};

INSTANTIATE_TEST_SUITE_P(Cases, RegistryTiming, testing::ValuesIn(kTimingCases),
                         kv::test::ByLabel());

// The hardware's values: signed crystals kept within 2000 ppm either way,
// the position register, lost packets and the cable.
struct HardwareCase {
    const char* label;
    std::optional<DWORD> renderPpm;
    std::optional<DWORD> capturePpm;
    std::optional<DWORD> stepUs;
    std::optional<DWORD> trail;
    std::optional<DWORD> dropEvery;
    const wchar_t* cable;
    // Expected results start here; render and capture are the offsets Ppm() returns for each flow,
    // after clamping.
    int render;
    int capture;
    UINT32 step;
    UINT32 trailFrames;
    UINT32 drop;
    CableKind kind;
};

using RegistryHardware = RegistryTest<HardwareCase>;

// Sets a different offset for each flow where it sets any, so a mix-up of render and capture
// shows.
TEST_P(RegistryHardware, GivesTheCrystalsRegisterFaultsAndCable) {
    const HardwareCase& c = GetParam();
    SetDword(L"RenderPpm", c.renderPpm);
    SetDword(L"CapturePpm", c.capturePpm);
    SetDword(L"PositionStepUs", c.stepUs);
    SetDword(L"PositionTrailFrames", c.trail);
    SetDword(L"DropCapturePacketEvery", c.dropEvery);
    SetText(L"Cable", c.cable);
    const SystemConfig config = ReadRegistryConfig(HKEY_CURRENT_USER, m_path.c_str());
    EXPECT_EQ(config.timing.Ppm(Flow::Render), c.render);
    EXPECT_EQ(config.timing.Ppm(Flow::Capture), c.capture);
    EXPECT_EQ(config.timing.positionStepUs, c.step);
    EXPECT_EQ(config.timing.positionTrailFrames, c.trailFrames);
    EXPECT_EQ(config.timing.dropCaptureEvery, c.drop);
    EXPECT_EQ(config.cable, c.kind);
}

// Negative offsets in two's complement. The second lies far outside the range, so it must come
// back as -2000; read as unsigned, it would end at +2000.
constexpr DWORD kMinus500 = 0xFFFFFE0C;
constexpr DWORD kMinus90000 = 0xFFFEA070;

// The second row stores "Time" with a capital and expects it to be recognised. The third goes past
// both limits at once, 90000 and -90000, to check each end of the clamp.
const HardwareCase kHardwareCases[] = {
    {"Absent", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, nullptr, 0, 0, 0, 0, 0, kDefaultCable},
    {"SignedCrystalsAndTimeCable", 500, kMinus500, 1000, 64, 5, L"Time", 500, -500, 1000, 64, 5,
     CableKind::Time},
    {"CrystalsKeptWithinTheirRange", 90000, kMinus90000, kAbsent, kAbsent, kAbsent, L"index", 2000,
     -2000, 0, 0, 0, CableKind::Index},
    {"UnknownCableIsTheDefault", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, L"wireless", 0, 0, 0,
     0, 0, kDefaultCable},
};

INSTANTIATE_TEST_SUITE_P(Cases, RegistryHardware, testing::ValuesIn(kHardwareCases),
                         kv::test::ByLabel());

} // namespace
} // namespace kv::vad::test
