/*
 * Checks how settings stored under `kSettingsKey` in HKEY_CURRENT_USER are read, written, taken
 * once and deleted, or judged valid. Table-driven tests store raw bytes of a chosen type, call one
 * helper and compare both its result and its output value, so a refused value must also leave the
 * caller's variable alone. Plain tests cover what a table can't: missing keys, overwriting and
 * repeated reads. Each test holds a `RegistrySandbox` before it touches the registry, and several
 * count on the settings key being absent at that point.
 */
#include <windows.h>

#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Differs from every expected value in the tables, so a helper that writes its output despite
// failing is caught.
constexpr DWORD kUntouched = 0xC0FFEEu;

// One stored value as a user, an old version or another program may have
// left it under the settings key.
struct StoredValue {
    const char* label;
    DWORD type;
    std::vector<std::uint8_t> bytes;
    // When false, the read must return -1 and `expected` isn't looked at; those rows just carry 0.
    bool read;
    DWORD expected;
};

// GoogleTest builds a new fixture for each row, so `m_sandbox` is in place before the body writes
// and no row sees another's value.
class RegistryDwordRead : public testing::TestWithParam<StoredValue> {
protected:
    kv::test::RegistrySandbox m_sandbox;
};

TEST_P(RegistryDwordRead, AcceptsOnlyFourByteDwords) {
    const StoredValue& stored = GetParam();
    // Must stop the row on failure: with nothing stored, the rows that expect a refusal would pass
    // for the wrong reason.
    ASSERT_TRUE(kv::test::WriteRaw(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize,
                                   stored.type, stored.bytes.data(),
                                   static_cast<DWORD>(stored.bytes.size())));
    DWORD value = kUntouched;
    const int result =
        GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, value);
    EXPECT_EQ(stored.read ? 0 : -1, result);
    EXPECT_EQ(stored.read ? stored.expected : kUntouched, value);
}

// Bytes are in memory order, so {0x05, 0, 0, 0} reads as 5 on little-endian Windows. The refused
// rows are near misses: "FourByteBinary" has the right size but the wrong type, "ShortDword" the
// right type but only two bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDwordRead,
    testing::Values(StoredValue{"Dword", REG_DWORD, {0x05, 0, 0, 0}, true, 5},
                    StoredValue{"DwordZero", REG_DWORD, {0, 0, 0, 0}, true, 0},
                    StoredValue{
                        "DwordAllOnes", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu},
                    StoredValue{"StringFive", REG_SZ, {'5', 0}, false, 0},
                    StoredValue{"TwoByteBinary", REG_BINARY, {0x05, 0x00}, false, 0},
                    StoredValue{"FourByteBinary", REG_BINARY, {0x05, 0, 0, 0}, false, 0},
                    StoredValue{"ShortDword", REG_DWORD, {0x05, 0x00}, false, 0},
                    StoredValue{"EmptyDword", REG_DWORD, {}, false, 0},
                    StoredValue{"Qword", REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0}, false, 0},
                    StoredValue{"BigEndianDword", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 5}, false, 0}),
    kv::test::ByLabel());

TEST(RegistryDword, MissingKeyOrValueLeavesTheDefault) {
    kv::test::RegistrySandbox sandbox;
    DWORD value = kUntouched;
    // Three failures in turn: no key, a key without the value, and a null subkey. `value` is never
    // reset between them, so the single check at the end covers all three calls.
    EXPECT_EQ(-1, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize, value));
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CURRENT_USER, kSettingsKey));
    EXPECT_EQ(-1, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize, value));
    EXPECT_EQ(-1, GetRegistryDword(HKEY_CURRENT_USER, nullptr, kValueBufferSize, value));
    EXPECT_EQ(kUntouched, value);
}

TEST(RegistryDword, WriteCreatesTheKeyAndReadsBack) {
    kv::test::RegistrySandbox sandbox;
    // Without this, the first write could succeed on an existing key and prove nothing about
    // creating it.
    ASSERT_FALSE(kv::test::KeyExists(HKEY_CURRENT_USER, kSettingsKey));
    EXPECT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSampleRate, 96000));
    EXPECT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, 44100));
    // A second write replaces, whatever type was there before.
    ASSERT_TRUE(
        kv::test::WriteRaw(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize, REG_SZ, "x", 2));
    EXPECT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize, 7));

    // One variable serves all three reads. The stored numbers differ from each other and from 0,
    // so a read that left it unchanged would show.
    DWORD value = 0;
    EXPECT_EQ(0, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSampleRate, value));
    EXPECT_EQ(96000u, value);
    EXPECT_EQ(0, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, value));
    EXPECT_EQ(44100u, value);
    EXPECT_EQ(0, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueBufferSize, value));
    EXPECT_EQ(7u, value);
}

struct LegacyCase {
    const char* label;
    DWORD type;
    std::vector<std::uint8_t> bytes;
    // Says only whether the value is handed over; removal is expected either way.
    bool taken;
    DWORD expected;
};

class LegacyBufferSize : public testing::TestWithParam<LegacyCase> {
protected:
    kv::test::RegistrySandbox m_sandbox;
};

TEST_P(LegacyBufferSize, IsTakenOnceAndAlwaysRemoved) {
    const LegacyCase& legacy = GetParam();
    ASSERT_TRUE(kv::test::WriteRaw(HKEY_CURRENT_USER, kSettingsKey, kValueLegacyBufferSize,
                                   legacy.type, legacy.bytes.data(),
                                   static_cast<DWORD>(legacy.bytes.size())));
    DWORD value = kUntouched;
    EXPECT_EQ(legacy.taken, TakeLegacyBufferSize(value));
    EXPECT_EQ(legacy.taken ? legacy.expected : kUntouched, value);

    // Gone after the first take, so a second one finds nothing.
    DWORD raw = 0;
    // On input this is the capacity of `raw` in bytes. No row stores more than four, so a leftover
    // would fit and return success; a longer row would need a larger buffer, or ERROR_MORE_DATA
    // would pass for removal.
    DWORD size = sizeof(raw);
    EXPECT_NE(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kValueLegacyBufferSize,
                                          RRF_RT_ANY, nullptr, &raw, &size));
    // The "Dword" row left 256 here, which would break the final check.
    value = kUntouched;
    EXPECT_FALSE(TakeLegacyBufferSize(value));
    EXPECT_EQ(kUntouched, value);
}

// {0x00, 0x01, 0, 0} is 0x00000100, or 256. The "String" row spells the same number as text and
// must be refused, yet still removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyBufferSize,
    testing::Values(LegacyCase{"Dword", REG_DWORD, {0x00, 0x01, 0, 0}, true, 256},
                    LegacyCase{"String", REG_SZ, {'2', '5', '6', 0}, false, 0},
                    LegacyCase{"ShortBinary", REG_BINARY, {0x01}, false, 0}),
    kv::test::ByLabel());

TEST(LegacyBufferSizeAbsent, NothingToTakeWithOrWithoutTheKey) {
    kv::test::RegistrySandbox sandbox;
    DWORD value = kUntouched;
    EXPECT_FALSE(TakeLegacyBufferSize(value));
    ASSERT_TRUE(kv::test::CreateKey(HKEY_CURRENT_USER, kSettingsKey));
    EXPECT_FALSE(TakeLegacyBufferSize(value));
    EXPECT_EQ(kUntouched, value);
}

// "SafetyOffset" as a user, an old version or a tweak guide may have left it:
// only a four-byte REG_DWORD of 0 or 1 counts, anything else there is said.
struct SafetyOffsetCase {
    const char* label;
    // False only for "Absent", where nothing is stored and `type` and `bytes` go unused.
    bool write;
    DWORD type;
    std::vector<std::uint8_t> bytes;
    DWORD periods;
    bool ignored;
};

class SafetyOffset : public testing::TestWithParam<SafetyOffsetCase> {
protected:
    kv::test::RegistrySandbox m_sandbox;
};

TEST_P(SafetyOffset, OnlyZeroOrOneApplies) {
    const SafetyOffsetCase& c = GetParam();
    if (c.write) {
        ASSERT_TRUE(kv::test::WriteRaw(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, c.type,
                                       c.bytes.data(), static_cast<DWORD>(c.bytes.size())));
    }
    const SafetyOffsetChoice choice = ReadSafetyOffset();
    EXPECT_EQ(c.periods, choice.periods);
    // `present` follows whether anything was stored, not whether it was accepted. "Zero" and "Two"
    // both give 0 periods and are present; only `Ignored()` tells them apart.
    EXPECT_EQ(c.write, choice.present);
    EXPECT_EQ(c.ignored, choice.Ignored());
}

// "OneInTheHighByte" is 0x01000000, so a check of the low byte alone would mistake it for a valid
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafetyOffset,
    testing::Values(SafetyOffsetCase{"Absent", false, REG_NONE, {}, 0, false},
                    SafetyOffsetCase{"Zero", true, REG_DWORD, {0, 0, 0, 0}, 0, false},
                    SafetyOffsetCase{"One", true, REG_DWORD, {1, 0, 0, 0}, 1, false},
                    SafetyOffsetCase{"Two", true, REG_DWORD, {2, 0, 0, 0}, 0, true},
                    SafetyOffsetCase{"OneInTheHighByte", true, REG_DWORD, {0, 0, 0, 1}, 0, true},
                    SafetyOffsetCase{"AllOnes", true, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0, true},
                    SafetyOffsetCase{"StringOne", true, REG_SZ, {'1', 0}, 0, true},
                    SafetyOffsetCase{"FourByteBinaryOne", true, REG_BINARY, {1, 0, 0, 0}, 0, true},
                    SafetyOffsetCase{"ShortDwordOne", true, REG_DWORD, {1, 0}, 0, true}),
    kv::test::ByLabel());

// Goes 1, 0, 1 so that a result kept from an earlier read fails at the next step, in either
// direction.
TEST(SafetyOffsetChange, EveryReadSeesTheValueOfTheMoment) {
    kv::test::RegistrySandbox sandbox;
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, 1));
    EXPECT_EQ(kSafetyOffsetOnePeriod, ReadSafetyOffset().periods);
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, 0));
    EXPECT_EQ(kSafetyOffsetNone, ReadSafetyOffset().periods);
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, 1));
    EXPECT_EQ(kSafetyOffsetOnePeriod, ReadSafetyOffset().periods);
}

} // namespace
