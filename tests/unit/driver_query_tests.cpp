/*
 * Calls the driver's ASIO methods as a host would, on endpoints without streams, and checks both
 * the return codes and what is written to the caller's variables. The answers depend on the
 * driver's state: before init most calls return ASE_NotPresent, after init sizes, channels and
 * rate are available, and latencies and position also need createBuffers. disposeBuffers takes the
 * driver back to the state without buffers. Tables of cases drive the checks for rates, channel
 * info and buffer creation. The SamplePositionClock tests need no driver; they check how a sample
 * count is split and that a reader on another thread gets matching values.
 */
#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/scripted_host.h"
#include "driver/sample_position.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/fake_endpoints.h"
#include "tests/support/registry_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

// A driver object on endpoints that have no streams to offer: what a host
// sees on a machine without a usable device.
class DriverQueries : public testing::Test {
protected:
    void SetUp() override { m_driver = kv::test::MakeDriver(m_endpoints); }
    // Gives up the one reference the fixture holds. A test that calls TearDown itself must call
    // SetUp again, or the fixture's own TearDown would release a driver that is already gone.
    void TearDown() override { m_driver->NonDelegatingRelease(); }

    void Init() { ASSERT_EQ(ASIOTrue, m_driver->init(nullptr)); }
    // createBuffers takes exactly this size and answers ASE_InvalidMode for one sample more or
    // less, so tests ask for it instead of writing a number.
    std::int32_t PreferredSize() {
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        return preferred;
    }

    kv::test::RegistrySandbox m_sandbox;
    kv::test::FakeEndpointSource m_endpoints;
    // A host that answers no message: only the calls are checked here.
    kv::test::ScriptedHost m_host{false};
    KorvanASIO2* m_driver = nullptr;
};

// A pattern no query is expected to return; finding it afterwards proves that the call did not
// write to the variable.
constexpr std::int32_t kUntouched = 0x5A5A5A5A;

TEST_F(DriverQueries, BeforeInitOnlyTheStaticAnswersArePresent) {
    std::int32_t a = kUntouched, b = kUntouched, c = kUntouched, d = kUntouched;
    EXPECT_EQ(ASE_NotPresent, m_driver->getChannels(&a, &b));
    EXPECT_EQ(ASE_NotPresent, m_driver->getLatencies(&a, &b));
    EXPECT_EQ(ASE_NotPresent, m_driver->getBufferSize(&a, &b, &c, &d));
    EXPECT_EQ(ASE_NotPresent, m_driver->canSampleRate(48000.0));
    ASIOSampleRate rate = -1;
    EXPECT_EQ(ASE_NotPresent, m_driver->getSampleRate(&rate));
    // The null pointer is noticed before the missing init, so this is ASE_InvalidParameter while
    // the call above is ASE_NotPresent.
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getSampleRate(nullptr));
    ASIOChannelInfo info{};
    EXPECT_EQ(ASE_NotPresent, m_driver->getChannelInfo(&info));
    ASIOSamples position{7, 7};
    ASIOTimeStamp stamp{7, 7};
    EXPECT_EQ(ASE_NotPresent, m_driver->getSamplePosition(&position, &stamp));
    // Here the state is checked first: after init the same null array and zero count give
    // ASE_InvalidParameter.
    EXPECT_EQ(ASE_NotPresent, m_driver->createBuffers(nullptr, 0, 1024, m_host.Callbacks()));
    EXPECT_EQ(ASE_NotPresent, m_driver->stop());
    // With nothing to dispose the call still succeeds, so a host may clean up without knowing how
    // far it got.
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    EXPECT_EQ(ASE_NotPresent, m_driver->outputReady());
    EXPECT_EQ(kUntouched, a);
    EXPECT_EQ(kUntouched, b);
    EXPECT_EQ(kUntouched, c);
    EXPECT_EQ(kUntouched, d);
    EXPECT_EQ(-1, rate);
    EXPECT_EQ(7u, position.lo);
    EXPECT_EQ(7u, stamp.hi);

    ASIOClockSource clocks[2] = {};
    // The count goes both ways: in, the room in the array; out, the entries written. Two are
    // offered and one comes back.
    std::int32_t count = 2;
    EXPECT_EQ(ASE_OK, m_driver->getClockSources(clocks, &count));
    EXPECT_EQ(1, count);
    EXPECT_STREQ("Internal clock", clocks[0].name);
    EXPECT_EQ(ASIOTrue, clocks[0].isCurrentSource);
    EXPECT_EQ(-1, clocks[0].associatedChannel);
}

// Minimum, maximum and preferred size are the same 1024 and the granularity is 0, so the host has
// one size to choose. The granularity starts at -1 because 0 is the expected answer and must be
// seen to be written.
TEST_F(DriverQueries, WithoutStreamsTheHostStillGetsASize) {
    Init();
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(1024, minSize);
    EXPECT_EQ(1024, maxSize);
    EXPECT_EQ(1024, preferred);
    EXPECT_EQ(0, granularity);
    // A host that passes nowhere to write is told so, not answered in part.
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getBufferSize(nullptr, nullptr, nullptr, nullptr));
    // Two valid pointers are not enough; one missing pointer among the four refuses the whole
    // call.
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getBufferSize(&minSize, &maxSize, nullptr, nullptr));

    std::int32_t inputs = 0, outputs = 0;
    EXPECT_EQ(ASE_OK, m_driver->getChannels(&inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getChannels(nullptr, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getChannels(&inputs, nullptr));
    ASIOSampleRate rate = 0;
    // The driver reports a current rate of 48000 although canSampleRate refuses that same rate
    // when no device was probed.
    EXPECT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
}

struct RateCase {
    const char* label;
    double rate;
};

class CanSampleRate : public DriverQueries, public testing::WithParamInterface<RateCase> {};

TEST_P(CanSampleRate, RefusesWhatIsNoRate) {
    Init();
    // No device was probed, so no rate is admitted; and none of these may
    // reach an integer conversion or match an empty table entry.
    EXPECT_EQ(ASE_NoClock, m_driver->canSampleRate(GetParam().rate));
}

// The values aim at different traps. NaN makes every ordered comparison false, so a test for "too
// small or too large" would let it through. 0.5 becomes 0 when truncated, 2147483648.0 is one
// above the largest 32-bit signed integer, and 1e300 fits no integer type. The last two are real
// rates, refused because no device admitted them.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanSampleRate,
    testing::Values(RateCase{"Zero", 0.0}, RateCase{"MinusOne", -1.0}, RateCase{"Half", 0.5},
                    RateCase{"NaN", std::numeric_limits<double>::quiet_NaN()},
                    RateCase{"PlusInfinity", std::numeric_limits<double>::infinity()},
                    RateCase{"MinusInfinity", -std::numeric_limits<double>::infinity()},
                    RateCase{"Huge", 1e300}, RateCase{"JustAboveInt", 2147483648.0},
                    RateCase{"Rate48000", 48000.0}, RateCase{"DsdRate", 2822400.0}),
    kv::test::ByLabel());

// There is no Init here: the clock source calls work on a driver that is only constructed.
TEST_F(DriverQueries, ClockSourceZeroIsTheOnlyOne) {
    EXPECT_EQ(ASE_OK, m_driver->setClockSource(0));
    EXPECT_EQ(ASE_NotPresent, m_driver->setClockSource(1));
    EXPECT_EQ(ASE_NotPresent, m_driver->setClockSource(-1));
    ASIOClockSource clock{};
    // With room for no entries the count comes back as 0 and the struct must not be written, so
    // the 9 has to survive.
    clock.index = 9;
    std::int32_t none = 0;
    EXPECT_EQ(ASE_OK, m_driver->getClockSources(&clock, &none));
    EXPECT_EQ(0, none);
    EXPECT_EQ(9, clock.index);
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getClockSources(nullptr, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->getClockSources(&clock, nullptr));
}

// The name field holds the text expected in info.name after the call; for a refused call that is
// the "untouched" the test put there.
struct ChannelInfoCase {
    const char* label;
    std::int32_t channel;
    ASIOBool isInput;
    ASIOError expected;
    const char* name;
};

class ChannelInfo : public DriverQueries, public testing::WithParamInterface<ChannelInfoCase> {};

TEST_P(ChannelInfo, NamesTheTwoChannelsOfEachDirection) {
    Init();
    const ChannelInfoCase& c = GetParam();
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.isInput;
    std::strcpy(info.name, "untouched");
    // An impossible sample type, so the test can tell a refused call that left the struct alone
    // from one that filled it before failing.
    info.type = -7;
    EXPECT_EQ(c.expected, m_driver->getChannelInfo(&info));
    EXPECT_STREQ(c.name, info.name);
    if (c.expected == ASE_OK) {
        // No buffers yet: nothing streams.
        EXPECT_EQ(ASIOFalse, info.isActive);
        EXPECT_EQ(0, info.channelGroup);
        // No stream: init left 16 valid bits in both formats.
        EXPECT_EQ(ASIOSTInt16LSB, info.type);
    } else {
        EXPECT_EQ(-7, info.type);
    }
}

// Channels count from 0 but names from 1, so channel 0 is "output 1". isInput must be exactly 0 or
// 1: 2 and -1 are refused and not taken as true. The channel 0x7FFFFFFF would overflow if 1 were
// added before the range check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelInfo,
    testing::Values(ChannelInfoCase{"Output0", 0, ASIOFalse, ASE_OK, "HD Audio output 1"},
                    ChannelInfoCase{"Output1", 1, ASIOFalse, ASE_OK, "HD Audio output 2"},
                    ChannelInfoCase{"Input0", 0, ASIOTrue, ASE_OK, "HD Audio input 1"},
                    ChannelInfoCase{"Input1", 1, ASIOTrue, ASE_OK, "HD Audio input 2"},
                    ChannelInfoCase{"Output2", 2, ASIOFalse, ASE_InvalidParameter, "untouched"},
                    ChannelInfoCase{"Input2", 2, ASIOTrue, ASE_InvalidParameter, "untouched"},
                    ChannelInfoCase{"Negative", -1, ASIOFalse, ASE_InvalidParameter, "untouched"},
                    ChannelInfoCase{"IsInputTwo", 0, 2, ASE_InvalidParameter, "untouched"},
                    ChannelInfoCase{"IsInputMinusOne", 0, -1, ASE_InvalidParameter, "untouched"},
                    ChannelInfoCase{"Huge", 0x7FFFFFFF, ASIOTrue, ASE_InvalidParameter,
                                    "untouched"}),
    kv::test::ByLabel());

// Latencies are tied to buffers and not to init: the first call fails and leaves the input
// variable alone, and the same call succeeds after createBuffers.
TEST_F(DriverQueries, LatenciesNeedBuffersAndFollowThePreference) {
    Init();
    std::int32_t input = kUntouched, output = kUntouched;
    EXPECT_EQ(ASE_NotPresent, m_driver->getLatencies(&input, &output));
    EXPECT_EQ(kUntouched, input);

    const std::int32_t size = PreferredSize();
    ASIOBufferInfo one{ASIOFalse, 0, {}};
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(&one, 1, size, m_host.Callbacks()));
    // Without streams: the preferred 11 ms at 48000 Hz, both ways.
    EXPECT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
    // 48000 samples per second times 11 ms, divided by 1000, is 528. The buffer size of 1024 plays
    // no part in it.
    EXPECT_EQ(528, input);
    EXPECT_EQ(528, output);
    // Null pointers are accepted here, unlike in getChannels and getBufferSize. The CreateBuffers
    // test relies on this to ask only whether latencies are available.
    EXPECT_EQ(ASE_OK, m_driver->getLatencies(nullptr, nullptr));
}

// Active are the channels of the current buffers, and only while they exist.
TEST_F(DriverQueries, OnlyChannelsWithBuffersAreActive) {
    Init();
    // Asks for one channel's active flag. The check inside is an EXPECT because gtest's fatal
    // assertions cannot be used in a function that returns a value.
    const auto active = [&](ASIOBool input, std::int32_t channel) {
        ASIOChannelInfo info{};
        info.channel = channel;
        info.isInput = input;
        EXPECT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
        return info.isActive;
    };
    ASIOBufferInfo infos[1] = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(infos, 1, PreferredSize(), m_host.Callbacks()));
    EXPECT_EQ(ASIOTrue, active(ASIOFalse, 0));
    // One buffer makes one channel active: neither the other output nor the input with the same
    // number may follow it.
    EXPECT_EQ(ASIOFalse, active(ASIOFalse, 1));
    EXPECT_EQ(ASIOFalse, active(ASIOTrue, 0));
    ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
    EXPECT_EQ(ASIOFalse, active(ASIOFalse, 0));
}

// The preference is anybody's number; the latency from it never wraps.
TEST_F(DriverQueries, LatenciesFromAHugePreferenceSaturateInsteadOfWrapping) {
    struct Case {
        DWORD ms;
        std::int32_t samples;
    };
    // At 48000 Hz a millisecond is 48 samples. 100000 ms give 4800000, which fits; 0xFFFFFFFF ms
    // would give 206158430160, far above the 32-bit signed limit, so the answer stops at
    // 0x7FFFFFFF.
    for (const Case c : {Case{100000, 4800000}, Case{0xFFFFFFFFu, 0x7FFFFFFF}}) {
        // The driver from the previous round is released first, then the preference is written and
        // a new driver is made, so each round measures a driver that started with its own value.
        // The last one is left to the fixture's TearDown.
        TearDown();
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, c.ms));
        SetUp();
        Init();
        ASIOBufferInfo one{ASIOFalse, 0, {}};
        ASSERT_EQ(ASE_OK, m_driver->createBuffers(&one, 1, PreferredSize(), m_host.Callbacks()));
        std::int32_t input = 0, output = 0;
        EXPECT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
        EXPECT_EQ(c.samples, input) << c.ms << " ms";
        EXPECT_EQ(c.samples, output) << c.ms << " ms";
    }
}

// isInput is an ASIOBool and not a bool so that cases can carry values such as 2 and -1.
struct BufferRecord {
    ASIOBool isInput;
    std::int32_t channel;
};

struct CreateCase {
    const char* label;
    std::vector<BufferRecord> records;
    // Added to the preferred size, which is known only once a driver is running; 0 means the
    // accepted size.
    int sizeOffset;
    bool nullCallbacks;
    ASIOError expected;
};

class CreateBuffers : public DriverQueries, public testing::WithParamInterface<CreateCase> {
protected:
    // The order matters: the base class makes the driver, Init readies it, and only then does
    // getBufferSize answer.
    void SetUp() override {
        DriverQueries::SetUp();
        Init();
        m_size = PreferredSize();
    }
    std::int32_t m_size = 0;
};

// Each case runs on a driver without buffers and on one whose buffers (the
// second input alone) a streaming thread would be copying: a rejected call
// leaves those exactly as they were, the channel counts the thread copies
// included. getChannelInfo reports active exactly the channels with buffers.
TEST_P(CreateBuffers, ValidatesEverythingBeforeChangingAnything) {
    const CreateCase& c = GetParam();
    for (const bool withPrevious : {false, true}) {
        SCOPED_TRACE(withPrevious ? "over buffers for the second input" : "without buffers");
        // Clears what an accepted call in the previous round left behind, so the first round
        // really has no buffers and the second has only the one created below.
        ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
        ASIOBufferInfo previous[1] = {{ASIOTrue, 1, {}}};
        if (withPrevious) {
            ASSERT_EQ(ASE_OK, m_driver->createBuffers(previous, 1, m_size, m_host.Callbacks()));
        }
        std::vector<ASIOBufferInfo> infos;
        for (const BufferRecord& record : c.records) {
            ASIOBufferInfo info{};
            info.isInput = record.isInput;
            info.channelNum = record.channel;
            // A marker that is no real buffer address: a refused call must leave it in place, an
            // accepted one must replace it.
            info.buffers[0] = info.buffers[1] = reinterpret_cast<void*>(1);
            infos.push_back(info);
        }
        // An empty case is passed as a null array with count 0, since data() of an empty vector
        // need not be null.
        const ASIOError result = m_driver->createBuffers(
            infos.empty() ? nullptr : infos.data(), static_cast<std::int32_t>(infos.size()),
            m_size + c.sizeOffset, c.nullCallbacks ? nullptr : m_host.Callbacks());
        EXPECT_EQ(c.expected, result);

        // The channels with buffers: the new records' when accepted, the
        // previous buffers' (or none) when not.
        bool active[2][2] = {}; // outputs, inputs
        if (result == ASE_OK) {
            for (const BufferRecord& record : c.records) {
                // Only records of an accepted call get here. Refused ones may hold channel 32 or
                // -1, which would index outside this two by two table.
                active[record.isInput ? 1 : 0][record.channel] = true;
            }
        } else if (withPrevious) {
            active[1][1] = true;
        }
        // All four channels are asked, not just those in the records, so a channel switched on or
        // off by mistake is noticed too.
        for (const ASIOBool input : {ASIOFalse, ASIOTrue}) {
            for (std::int32_t channel = 0; channel < 2; ++channel) {
                ASIOChannelInfo info{};
                info.channel = channel;
                info.isInput = input;
                ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
                EXPECT_EQ(active[input ? 1 : 0][channel] ? ASIOTrue : ASIOFalse, info.isActive)
                    << (input ? "input " : "output ") << channel;
            }
        }

        if (result != ASE_OK) {
            for (const ASIOBufferInfo& info : infos) {
                EXPECT_EQ(reinterpret_cast<void*>(1), info.buffers[0]);
            }
            // Rejected: the callbacks are what they were, so latency and
            // position are there exactly when the previous buffers are.
            EXPECT_EQ(withPrevious ? ASE_OK : ASE_NotPresent,
                      m_driver->getLatencies(nullptr, nullptr));
            continue;
        }
        // Collects the halves handed out so far and compares each new one with them. AllFour
        // yields eight pointers, and no two may be equal, or channels or halves would overwrite
        // each other.
        std::vector<void*> seen;
        for (const ASIOBufferInfo& info : infos) {
            for (void* buffer : info.buffers) {
                ASSERT_NE(nullptr, buffer);
                for (void* other : seen) {
                    EXPECT_NE(other, buffer);
                }
                seen.push_back(buffer);
                // 16-bit halves of the reported size, zero-filled.
                const auto* bytes = static_cast<const std::uint8_t*>(buffer);
                EXPECT_EQ(0, bytes[0]);
                // The last byte of a half: 1024 samples of two bytes end at offset 2047, so this
                // also touches the full reported length.
                EXPECT_EQ(0, bytes[m_size * 2 - 1]);
            }
        }
    }
}

// The error tells which rule was broken. Bad isInput values, repeated channels, an empty list and
// missing callbacks give ASE_InvalidParameter; a wrong size or a channel outside 0 and 1 gives
// ASE_InvalidMode. getChannelInfo differs, answering ASE_InvalidParameter for such a channel.
// FiveChannels has to repeat one, because two directions of two channels make only four.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateBuffers,
    testing::Values(CreateCase{"AllFour", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 0, false, ASE_OK},
                    CreateCase{"OutputOnly", {{0, 0}, {0, 1}}, 0, false, ASE_OK},
                    CreateCase{"SecondOutputAlone", {{0, 1}}, 0, false, ASE_OK},
                    CreateCase{"NoChannels", {}, 0, false, ASE_InvalidParameter},
                    CreateCase{"IsInputTwo", {{2, 0}}, 0, false, ASE_InvalidParameter},
                    CreateCase{"IsInputMinusOne", {{-1, 0}}, 0, false, ASE_InvalidParameter},
                    CreateCase{"SameOutputTwice", {{0, 1}, {0, 1}}, 0, false, ASE_InvalidParameter},
                    CreateCase{"SizeOneBelow", {{0, 0}}, -1, false, ASE_InvalidMode},
                    CreateCase{"SizeOneAbove", {{0, 0}}, 1, false, ASE_InvalidMode},
                    CreateCase{"ThirdOutput", {{0, 0}, {0, 2}}, 0, false, ASE_InvalidMode},
                    CreateCase{"NegativeChannel", {{1, -1}}, 0, false, ASE_InvalidMode},
                    CreateCase{"Channel32", {{1, 32}}, 0, false, ASE_InvalidMode},
                    CreateCase{"FiveChannels",
                               {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 1}},
                               0,
                               false,
                               ASE_InvalidParameter},
                    CreateCase{"NoCallbacks", {{0, 0}}, 0, true, ASE_InvalidParameter}),
    kv::test::ByLabel());

// The count is tested with a null array as well, positive, zero and negative, so it must be judged
// before the array is read.
TEST_F(DriverQueries, CreateBuffersRejectsNonsenseCountsAndCallbacks) {
    Init();
    const std::int32_t size = PreferredSize();
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(nullptr, 2, size, m_host.Callbacks()));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(nullptr, 0, size, m_host.Callbacks()));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(nullptr, -1, size, m_host.Callbacks()));
    // The records are all zero, so each names output 0; the call breaks the limit of four and the
    // ban on repeats at once.
    std::vector<ASIOBufferInfo> many(1000);
    EXPECT_EQ(ASE_InvalidParameter,
              m_driver->createBuffers(many.data(), 1000, size, m_host.Callbacks()));
    // Every other member may be missing; without bufferSwitch nothing works.
    ASIOCallbacks noSwitch = *m_host.Callbacks();
    noSwitch.bufferSwitch = nullptr;
    ASIOBufferInfo infos[1] = {{ASIOFalse, 0, {}}};
    EXPECT_EQ(ASE_InvalidParameter, m_driver->createBuffers(infos, 1, size, &noSwitch));
    EXPECT_EQ(nullptr, infos[0].buffers[0]);
    ASIOCallbacks switchOnly{m_host.Callbacks()->bufferSwitch, nullptr, nullptr, nullptr};
    EXPECT_EQ(ASE_OK, m_driver->createBuffers(infos, 1, size, &switchOnly));
    // switchOnly is a local and is gone before TearDown runs, so the buffers created with it are
    // given up while it still exists.
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
}

// Creating again without disposing is allowed. The host gets the same addresses back, but with
// cleared contents.
TEST_F(DriverQueries, SecondCreateHandsOutTheSameZeroedHalves) {
    Init();
    const std::int32_t size = PreferredSize();
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOTrue, 1, {}}};
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(infos, 2, size, m_host.Callbacks()));
    // The addresses are saved because the second call writes into the same infos array.
    void* first[2][2] = {{infos[0].buffers[0], infos[0].buffers[1]},
                         {infos[1].buffers[0], infos[1].buffers[1]}};
    // Leaves a trace in the second half of output 0; the 0 expected at this byte later shows that
    // the repeated call cleared the memory.
    static_cast<std::uint8_t*>(infos[0].buffers[1])[5] = 0x77;
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(infos, 2, size, m_host.Callbacks()));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(first[i][0], infos[i].buffers[0]);
        EXPECT_EQ(first[i][1], infos[i].buffers[1]);
    }
    EXPECT_EQ(0, static_cast<std::uint8_t*>(infos[0].buffers[1])[5]);
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    // The second call finds nothing to dispose and still returns ASE_OK, so disposing twice is
    // allowed.
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
}

// Once buffers exist the call succeeds even though nothing streams. The variables start at 9, so
// the zeros show that the driver wrote them.
TEST_F(DriverQueries, PositionIsZeroUntilStreamingRuns) {
    Init();
    const std::int32_t size = PreferredSize();
    ASIOBufferInfo one{ASIOFalse, 0, {}};
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(&one, 1, size, m_host.Callbacks()));
    ASIOSamples position{9, 9};
    ASIOTimeStamp stamp{9, 9};
    EXPECT_EQ(ASE_OK, m_driver->getSamplePosition(&position, &stamp));
    EXPECT_EQ(0u, position.hi);
    EXPECT_EQ(0u, position.lo);
    EXPECT_EQ(0u, stamp.lo);
    EXPECT_EQ(ASE_OK, m_driver->getSamplePosition(nullptr, nullptr));
}

TEST(SamplePositionClock, SplitsIntoTheHostsHalves) {
    struct Case {
        double value;
        std::uint32_t hi;
        std::uint32_t lo;
    };
    // One unit of hi is 4294967296 samples. 4294967295 is the largest count that fits in lo alone,
    // and five past the boundary gives 1 and 5. The last case drops the fraction: 7.9 becomes 7
    // and is not rounded up.
    const Case cases[] = {{0.0, 0, 0},
                          {4294967295.0, 0, 4294967295u},
                          {4294967296.0 + 5.0, 1, 5},
                          {3.0 * 4294967296.0 + 7.9, 3, 7}};
    for (const Case& c : cases) {
        const ASIOSamples samples = ToAsioSamples(c.value);
        EXPECT_EQ(c.hi, samples.hi) << c.value;
        EXPECT_EQ(c.lo, samples.lo) << c.value;
    }
}

// One thread publishes while this one reads without pause. Values of different publishes would
// break the ratio of 1 to 3. The pair read before the first Publish is counted too, so the initial
// values must also agree.
TEST(SamplePositionClock, ReadersNeverSeeATornPair) {
    SamplePositionClock clock;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; i < 200000; ++i) {
            // The two halves always agree: position n, time 3n.
            clock.Publish(static_cast<double>(i), 3 * i);
        }
        // Set after the last Publish, which ends the reading loop below.
        done = true;
    });
    long torn = 0;
    while (!done) {
        const SamplePositionClock::Reading reading = clock.Read();
        // The comparison adds 1 for a mismatched pair and 0 otherwise. The conversion back from
        // double is exact, because positions below 200000 are far under the 53 bits a double
        // holds.
        torn += static_cast<std::uint64_t>(reading.samplePosition) * 3 != reading.systemTimeNs;
    }
    // The writer has to be finished before Reset, or a late Publish could replace the zero that is
    // checked afterwards.
    writer.join();
    EXPECT_EQ(0, torn);
    clock.Reset();
    EXPECT_EQ(0.0, clock.Read().samplePosition);
}

} // namespace

namespace {

// A null argument tells known selectors from unknown ones: the three format selectors are
// recognised and complain about the pointer, while others are refused before the pointer matters.
// No init is needed for either answer.
TEST_F(DriverQueries, FutureAnswersOnlyTheIoFormatSelectors) {
    EXPECT_EQ(ASE_InvalidParameter, m_driver->future(kAsioCanDoIoFormat, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->future(kAsioSetIoFormat, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, m_driver->future(kAsioGetIoFormat, nullptr));
    constexpr std::int32_t kEnableTimeCodeRead = 1;
    EXPECT_EQ(ASE_NotPresent, m_driver->future(kEnableTimeCodeRead, nullptr));
    EXPECT_EQ(ASE_NotPresent, m_driver->future(-1, nullptr));
}

} // namespace
