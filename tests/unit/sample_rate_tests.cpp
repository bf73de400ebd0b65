// Rate switching on the virtual endpoint pair and a simulated HD Audio link:
// what each requested rate opens and tells the codec, what is saved, which
// endpoints count as a supported device, and the codec search on a machine
// with two of the maker's codecs.

#include <windows.h>
#include <audioclient.h>

#include "panel/buffer_size_text.h"
#include "tests/support/scripted_host.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/unit/rate_switch_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using kv::vad::Call;
using kv::vad::FaultRule;
using kv::vad::Flow;
using kv::vad::InitializeRecord;
using Modes = std::vector<std::vector<std::uint32_t>>;

// A read that returns anything but 0 becomes nullopt, so a test can tell a value that was never
// written from one saved as 0.
std::optional<DWORD> Setting(const char* name) {
    DWORD value = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, name, value) != 0) {
        return std::nullopt;
    }
    return value;
}

// future() reports success as ASE_SUCCESS, which in ASIO is a different number from ASE_OK.
// Comparing with ASE_OK here would turn each accepted format into a failure. Selecting a format
// sends the codec nothing by itself; the mode goes out with the next setSampleRate.
bool SelectFormat(KorvanASIO2* driver, bool dsd) {
    ASIOIoFormat format{};
    format.FormatType = dsd ? kASIODSDFormat : kASIOPCMFormat;
    return driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS;
}

class RateSwitch : public testing::Test {
protected:
    void TearDown() override { Release(); }

    // The old driver and machine go before the new machine is made, so two machines never exist
    // side by side and one test can build twice.
    void Build(int codecs, const kv::vad::SystemConfig& config = kv::test::RateSwitchDevice(),
               kv::test::Dsd dsd = kv::test::Dsd::Supported) {
        Release();
        m_machine = std::make_unique<kv::test::RateSwitchMachine>(codecs, config, dsd);
    }
    // m_driver is set before init is tried, so a driver whose init fails is still released in
    // TearDown. The render stream is checked here because the later stream comparisons start from
    // one that is open.
    void MakeAndInit() {
        m_driver = m_machine->Make();
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        ASSERT_TRUE(m_driver->Snapshot().hasOutputStream);
    }
    // The driver has to go first: its last reference must drop to 0 before the machine is asked
    // whether anything is left over. Both pointers are cleared, so a second call, as when a test
    // releases and then builds again, does nothing.
    void Release() {
        if (m_driver) {
            EXPECT_EQ(0u, m_driver->NonDelegatingRelease());
            m_driver = nullptr;
        }
        if (m_machine) {
            m_machine->ExpectNothingLeft();
            m_machine.reset();
        }
    }

    // The last event-driven stream asked for in `flow`.
    std::optional<InitializeRecord> LastStream(Flow flow) const {
        const std::vector<InitializeRecord> log = m_machine->audio->InitializeLog();
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->flow == flow && (it->streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) {
                return *it;
            }
        }
        return std::nullopt;
    }
    // Counts requests for event-driven streams in both directions. Tests take the count before and
    // after a call; an equal count means the call did not even ask for a stream.
    std::size_t Streams() const {
        std::size_t count = 0;
        for (const InitializeRecord& record : m_machine->audio->InitializeLog()) {
            count += (record.streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) ? 1 : 0;
        }
        return count;
    }
    // The device's render stream is the driver's, at this rate and depth.
    void ExpectRender(DWORD rate, WORD validBits) {
        const std::optional<kv::vad::StreamSetup> held =
            m_machine->audio->ActiveStream(Flow::Render);
        // Stops here when there is no render stream, since the lines below dereference the
        // optional.
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(rate, held->format.rate);
        EXPECT_EQ(validBits, held->format.validBits);
        const KorvanASIO2::State state = m_driver->Snapshot();
        EXPECT_TRUE(state.hasOutputStream);
        EXPECT_EQ(held->bufferFrames, state.outputBufferFrames);
        EXPECT_EQ(rate, state.outputFormat.Format.nSamplesPerSec);
    }
    // Looks for the text anywhere inside a line, so callers can pass just the start of a message.
    // The lines are copied first, which makes begin and end belong to the same list.
    bool Logged(const std::string& text) const {
        const auto lines = m_log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }

    kv::test::DebugOutputCapture m_log;
    std::unique_ptr<kv::test::RateSwitchMachine> m_machine;
    kv::test::ScriptedHost m_host{false};
    // A plain pointer that stands for one reference, given back by NonDelegatingRelease in
    // Release.
    KorvanASIO2* m_driver = nullptr;
};

// The format is selected before the rate is set. The order matters: a DSD rate asked for in PCM
// mode is refused, as the DsdRateInPcmMode case shows.
struct Step {
    bool dsd;
    double rate;
};

// What the requested rates leave: the render stream, the capture stream the
// switch asked for, the modes the codec got and the ASIO buffer size.
struct MappingCase {
    const char* label;
    std::vector<kv::vad::SampleWidth> renderWidths;
    // Must hold at least one step, because the test reads the final rate from the last one.
    std::vector<Step> steps;
    // For DSD this is the requested rate divided by 32, as each 32-bit frame carries 32 one-bit
    // samples per channel: 2822400 / 32 = 88200 and 5644800 / 32 = 176400. For PCM it is the
    // requested rate itself.
    DWORD renderRate;
    WORD renderBits;
    bool renderOpen;
    // The capture stream is asked for at the requested rate undivided, so a DSD switch asks for
    // 2822400 here while render runs at 88200.
    DWORD captureAsked;
    // The whole history for the single codec. It starts with the 0 that init sends; in these cases
    // 0 goes with PCM, 1 with 2822400 and 2 with 5644800. A switch usually adds its mode twice, so
    // {0, 1, 1, 0, 0} is init, DSD and back to PCM. PCM at 176400 is different: it adds nothing
    // after PCM and a single 0 after DSD.
    std::vector<std::uint32_t> modes;
    // ASIO samples per device frame: 32 for DSD, 1 for PCM.
    DWORD bufferFactor;
};

class Mapping : public RateSwitch, public testing::WithParamInterface<MappingCase> {};

// Runs the steps in order and then checks the end state from four sides: the streams asked for,
// the modes the codec received, the driver's own sizes and rate, and the values saved in the
// registry.
TEST_P(Mapping, OpensTheMappedStreamsAndTellsTheCodec) {
    const MappingCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.widths = c.renderWidths;
    Build(1, config);
    MakeAndInit();
    for (const Step& step : c.steps) {
        ASSERT_TRUE(SelectFormat(m_driver, step.dsd));
        ASSERT_EQ(ASE_OK, m_driver->setSampleRate(step.rate)) << step.rate;
    }
    const auto last = static_cast<DWORD>(c.steps.back().rate);
    const std::optional<InitializeRecord> render = LastStream(Flow::Render);
    ASSERT_TRUE(render.has_value());
    EXPECT_EQ(c.renderRate, render->format.Format.nSamplesPerSec);
    EXPECT_EQ(c.renderBits, render->format.Samples.wValidBitsPerSample);
    if (c.renderOpen) {
        ExpectRender(c.renderRate, c.renderBits);
    } else {
        EXPECT_FALSE(m_driver->Snapshot().hasOutputStream);
    }
    const std::optional<InitializeRecord> capture = LastStream(Flow::Capture);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(c.captureAsked, capture->format.Format.nSamplesPerSec);
    EXPECT_EQ(16, capture->format.Samples.wValidBitsPerSample);

    // The outer list has one entry per codec, so a one-codec machine gives exactly one inner list.
    EXPECT_EQ(Modes{c.modes}, m_machine->Modes());
    EXPECT_TRUE(m_machine->Trials().empty()) << "one codec: nothing to search";
    const KorvanASIO2::State state = m_driver->Snapshot();
    // The driver reports the rate the host asked for, not the rate of the stream: 2822400 after a
    // DSD switch, even though render runs at 88200.
    EXPECT_EQ(last, state.sampleRate);
    // The host buffer follows the longer of the two streams, scaled to ASIO samples. In the
    // 2822400 case render has 970 frames, which gives 32 * 970 = 31040.
    EXPECT_EQ(c.bufferFactor * std::max(state.outputBufferFrames, state.inputBufferFrames),
              state.bufferSize);
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(static_cast<std::int32_t>(state.bufferSize), preferred);
    EXPECT_EQ(last, Setting(kValueSampleRate));
    EXPECT_EQ(last, Setting(kValueSetSampleRate));
    ASIOSampleRate current = 0;
    ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&current));
    EXPECT_EQ(static_cast<double>(last), current);
}

// Each pair is valid bits, then container bits, so {24, 32} is 24-bit audio in 32-bit slots. PCM
// takes 24 bits where offered and falls back to 16, not 32, when 24 is missing. DSD needs the
// 32-bit entry, because each of the 32 bits is a sample.
const std::vector<kv::vad::SampleWidth> kAllWidths = {{16, 16}, {24, 32}, {32, 32}};
const std::vector<kv::vad::SampleWidth> kSixteenAndThirtyTwo = {{16, 16}, {32, 32}};

// The cases that reach PCM by way of DSD matter most: the codec must be told to leave DSD, or it
// would go on treating the PCM as a bitstream. Pcm176400AfterDsd128 is the narrowest of them,
// since both formats use a 176400 Hz stream and only the width and the mode change.
INSTANTIATE_TEST_SUITE_P(
    Rates, Mapping,
    testing::Values(
        MappingCase{
            "Dsd64", kAllWidths, {{true, 2822400}}, 88200, 32, true, 2822400, {0, 1, 1}, 32},
        MappingCase{
            "Dsd128", kAllWidths, {{true, 5644800}}, 176400, 32, true, 5644800, {0, 2, 2}, 32},
        MappingCase{"Pcm176400SendsNothing",
                    kAllWidths,
                    {{false, 176400}},
                    176400,
                    24,
                    true,
                    176400,
                    {0},
                    1},
        MappingCase{"Pcm176400WithoutTwentyFourBitsTakesWhatTheEndpointPlays",
                    kSixteenAndThirtyTwo,
                    {{false, 176400}},
                    176400,
                    16,
                    true,
                    176400,
                    {0},
                    1},
        MappingCase{"Pcm176400AfterDsd128PutsPcmOnTheWire",
                    kAllWidths,
                    {{true, 5644800}, {false, 176400}},
                    176400,
                    24,
                    true,
                    176400,
                    {0, 2, 2, 0},
                    1},
        MappingCase{"Pcm44100", kAllWidths, {{false, 44100}}, 44100, 24, true, 44100, {0, 0, 0}, 1},
        MappingCase{"Pcm44100On16Bits",
                    kSixteenAndThirtyTwo,
                    {{false, 44100}},
                    44100,
                    16,
                    true,
                    44100,
                    {0, 0, 0},
                    1},
        MappingCase{"Pcm44100AfterDsd",
                    kAllWidths,
                    {{true, 2822400}, {false, 44100}},
                    44100,
                    24,
                    true,
                    44100,
                    {0, 1, 1, 0, 0},
                    1},
        MappingCase{"Pcm48000AfterDsd128On16Bits",
                    kSixteenAndThirtyTwo,
                    {{true, 5644800}, {false, 48000}},
                    48000,
                    16,
                    true,
                    48000,
                    {0, 2, 2, 0, 0},
                    1},
        MappingCase{"Dsd128AfterDsd64",
                    kAllWidths,
                    {{true, 2822400}, {true, 5644800}},
                    176400,
                    32,
                    true,
                    5644800,
                    {0, 1, 1, 2, 2},
                    32}),
    kv::test::ByLabel());

// Pins the numbers that the mapping cases only relate to each other: 88200 * 0.011 = 970.2, cut to
// 970 frames, times 32 is 31040 samples. Eleven milliseconds counted directly at 2822400 Hz is
// about 31046, which is why the control panel's figure is compared with a margin of 1 percent, or
// 310 samples.
TEST_F(RateSwitch, TheDsd64BufferIsThirtyTwoTimesTheLargerStream) {
    Build(1);
    MakeAndInit();
    ASSERT_TRUE(SelectFormat(m_driver, true));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(2822400.0));
    const KorvanASIO2::State state = m_driver->Snapshot();
    // 11 ms at 88200 Hz; the capture stream cannot run at the DSD rate.
    EXPECT_EQ(970u, state.outputBufferFrames);
    EXPECT_FALSE(state.hasInputStream);
    EXPECT_EQ(31040u, state.bufferSize);
    // What the control panel tells the host at this rate is that size, to
    // the rounding of its milliseconds.
    EXPECT_EQ(2822400u, Setting(kValueSetSampleRate));
    EXPECT_TRUE(kv::panel::IsPlausibleRate(2822400));
    EXPECT_NEAR(static_cast<double>(kv::panel::SamplesIn(11, 2822400)),
                static_cast<double>(state.bufferSize), state.bufferSize * 0.01);
}

// Guards against a buffer size that depends on the path taken. If a switch derived the new size
// from the previous stream's size, each alignment step could push it further up and the result
// would drift from one switch to the next.
TEST_F(RateSwitch, TheSizeAtARateIsTheSameWhicheverRateCameBefore) {
    // With the device's alignment, where a longer floor rounds up further.
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        // A default EndpointConfig supplies the alignment and minimum period, in place of those
        // that RateSwitchDevice sets.
        config.Endpoint(flow).alignment = kv::vad::EndpointConfig{}.alignment;
        config.Endpoint(flow).minimumPeriod = kv::vad::EndpointConfig{}.minimumPeriod;
    }
    Build(1, config);
    MakeAndInit();
    const DWORD fresh = m_driver->Snapshot().bufferSize;
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    const DWORD at44100 = m_driver->Snapshot().bufferSize;
    // Each pass starts and ends at 44100. The first one therefore asks for the current rate before
    // moving to 48000, and the others arrive at 48000 from 96000 and 192000.
    for (double other : {44100.0, 96000.0, 192000.0}) {
        ASSERT_EQ(ASE_OK, m_driver->setSampleRate(other));
        ASSERT_EQ(ASE_OK, m_driver->setSampleRate(48000.0));
        EXPECT_EQ(fresh, m_driver->Snapshot().bufferSize) << "48000 after " << other;
        ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
        EXPECT_EQ(at44100, m_driver->Snapshot().bufferSize) << "44100 after 48000";
    }
}

// Asking again for the rate in use sends the mode once and leaves the streams alone. The second
// list reads in order: 0 from init, 0 from the repeat at 48000, 1 and 1 from the switch to DSD, 1
// from the repeat at 2822400.
TEST_F(RateSwitch, TheCurrentRateResendsTheModeAndOpensNoStream) {
    Build(1);
    MakeAndInit();
    const std::size_t streams = Streams();
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(48000.0));
    EXPECT_EQ(streams, Streams());
    EXPECT_EQ((Modes{{0, 0}}), m_machine->Modes());
    EXPECT_EQ(48000u, Setting(kValueSampleRate));
    ExpectRender(48000, 24);

    ASSERT_TRUE(SelectFormat(m_driver, true));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(2822400.0));
    const KorvanASIO2::State before = m_driver->Snapshot();
    const std::size_t dsdStreams = Streams();
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(2822400.0));
    EXPECT_EQ(dsdStreams, Streams());
    EXPECT_EQ((Modes{{0, 0, 1, 1, 1}}), m_machine->Modes());
    EXPECT_EQ(before.bufferSize, m_driver->Snapshot().bufferSize);
}

// What is saved for a request, and what the host is told.
struct SavedCase {
    const char* label;
    double rate;
    // False leaves init out, to see what a rate request does on a driver that has no streams yet.
    bool initialise;
    const wchar_t* renderName;
    ASIOError result;
    // Expected content of kValueSetSampleRate, with kValueSampleRate in the field below. nullopt
    // means the value must not be there at all, so a refused request may not leave a trace in
    // either.
    std::optional<DWORD> requested;
    std::optional<DWORD> switched;
};

class Saved : public RateSwitch, public testing::WithParamInterface<SavedCase> {};

TEST_P(Saved, RequestAndSwitchAreRecordedApart) {
    const SavedCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    if (c.renderName) {
        config.render.friendlyName = c.renderName;
    }
    Build(1, config);
    // Made without MakeAndInit, so that init can be skipped for the case that asks too early.
    m_driver = m_machine->Make();
    if (c.initialise) {
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    }
    const std::size_t streams = Streams();
    EXPECT_EQ(c.result, m_driver->setSampleRate(c.rate));
    EXPECT_EQ(c.requested, Setting(kValueSetSampleRate));
    EXPECT_EQ(c.switched, Setting(kValueSampleRate));
    if (c.result != ASE_OK) {
        // Refused: no stream touched, no mode sent, the rate as it was.
        EXPECT_EQ(streams, Streams());
        // An initialised driver has sent the codec init's single 0. Without init the codec's list
        // is there but empty.
        EXPECT_EQ(
            (Modes{c.initialise ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{}}),
            m_machine->Modes());
        // Holds without init as well, so 48000 is also the rate a new driver starts from.
        EXPECT_EQ(48000u, m_driver->Snapshot().sampleRate);
        if (c.initialise) {
            ExpectRender(48000, 24);
        }
    }
}

// Converting NaN, infinity or a value outside the target's range to an integer is undefined in
// C++. These rates, together with the negative one and 1e12, must therefore be refused while they
// are still doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// 44100.5 must be refused rather than rounded to 44100. The last case shows that the maker's name
// matters for DSD but not for PCM: another maker's endpoint still switches to 44100.
INSTANTIATE_TEST_SUITE_P(
    Requests, Saved,
    testing::Values(
        SavedCase{"Switched", 44100.0, true, nullptr, ASE_OK, 44100u, 44100u},
        SavedCase{"FractionRefused", 44100.5, true, nullptr, ASE_NotPresent, std::nullopt,
                  std::nullopt},
        SavedCase{"NotAProbedRate", 12345.0, true, nullptr, ASE_NotPresent, std::nullopt,
                  std::nullopt},
        SavedCase{"DsdRateInPcmMode", 2822400.0, true, nullptr, ASE_NotPresent, std::nullopt,
                  std::nullopt},
        SavedCase{"NaN", kNaN, true, nullptr, ASE_NotPresent, std::nullopt, std::nullopt},
        SavedCase{"Infinite", kInfinity, true, nullptr, ASE_NotPresent, std::nullopt, std::nullopt},
        SavedCase{"Negative", -44100.0, true, nullptr, ASE_NotPresent, std::nullopt, std::nullopt},
        SavedCase{"Huge", 1e12, true, nullptr, ASE_NotPresent, std::nullopt, std::nullopt},
        SavedCase{"BeforeInit", 44100.0, false, nullptr, ASE_NotPresent, std::nullopt,
                  std::nullopt},
        SavedCase{"AnotherMakersEndpoint", 44100.0, true, L"Speakers (Generic USB Audio)", ASE_OK,
                  44100u, 44100u}),
    kv::test::ByLabel());

// DSD is offered only where it can play: the device says it has it, and the
// render endpoint is the maker's. Anything else would play the bitstream as
// full-scale PCM noise.
struct IoFormatCase {
    const char* label;
    kv::test::Dsd dsd;
    const wchar_t* renderName;
    // Selects DSD before the tested request, so the case starts from a format other than PCM.
    bool dsdFirst;
    ASIOIoFormatType set;
    ASIOError answer;
    // The format in force afterwards. For a refused request it is the one that was selected
    // before.
    ASIOIoFormatType expected;
};

class IoFormats : public RateSwitch, public testing::WithParamInterface<IoFormatCase> {};

// Asks the same question in several ways and expects them to agree: can-do, set and get of the
// format, the channel type in both directions, and the rates offered and opened.
TEST_P(IoFormats, OnlyWhatTheDeviceCanPlayIsOfferedAndSelected) {
    const IoFormatCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    if (c.renderName) {
        config.render.friendlyName = c.renderName;
    }
    Build(1, config, c.dsd);
    MakeAndInit();
    if (c.dsdFirst) {
        ASSERT_TRUE(SelectFormat(m_driver, true));
    }
    ASIOIoFormat format{};
    format.FormatType = c.set;
    const ASIOError canDo = m_driver->future(kAsioCanDoIoFormat, &format);
    EXPECT_EQ(c.answer, canDo);
    EXPECT_EQ(c.answer, m_driver->future(kAsioSetIoFormat, &format));
    // A value that no case expects, so the check below passes only if the get call really writes
    // the field.
    format.FormatType = -7;
    ASSERT_EQ(ASE_SUCCESS, m_driver->future(kAsioGetIoFormat, &format));
    EXPECT_EQ(c.expected, format.FormatType);

    const bool dsd = c.expected == kASIODSDFormat;
    for (ASIOBool input : {ASIOFalse, ASIOTrue}) {
        ASIOChannelInfo info{};
        info.isInput = input;
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
        EXPECT_EQ(dsd, info.type == ASIOSTDSDInt8MSB1);
    }
    // What canSampleRate offers, setSampleRate opens.
    for (double rate : {2822400.0, 5644800.0}) {
        // Refusals carry different codes: canSampleRate answers ASE_NoClock, setSampleRate
        // ASE_NotPresent.
        EXPECT_EQ(dsd ? ASE_OK : ASE_NoClock, m_driver->canSampleRate(rate)) << rate;
        EXPECT_EQ(dsd ? ASE_OK : ASE_NotPresent, m_driver->setSampleRate(rate)) << rate;
    }
    // The two formats exclude each other: with DSD selected even the ordinary 48000 is turned
    // down.
    EXPECT_EQ(dsd ? ASE_NoClock : ASE_OK, m_driver->canSampleRate(48000.0));
    // PcmAfterDsd comes through here too. It selected DSD and then PCM without a successful rate
    // change between them, so the codec has still seen nothing but init's 0.
    if (!dsd) {
        EXPECT_EQ((Modes{{0}}), m_machine->Modes()) << "no DSD mode went to the codec";
    }
}

// The cases with -1 and 7 start in DSD on purpose. If a refused request reset the format to PCM,
// starting from PCM would hide it.
INSTANTIATE_TEST_SUITE_P(
    Formats, IoFormats,
    testing::Values(IoFormatCase{"Dsd", kv::test::Dsd::Supported, nullptr, false, kASIODSDFormat,
                                 ASE_SUCCESS, kASIODSDFormat},
                    IoFormatCase{"DsdWithoutTheDevicesSupport", kv::test::Dsd::Absent, nullptr,
                                 false, kASIODSDFormat, ASE_NotPresent, kASIOPCMFormat},
                    IoFormatCase{"DsdOnAnotherMakersEndpoint", kv::test::Dsd::Supported,
                                 L"Speakers (Generic USB Audio)", false, kASIODSDFormat,
                                 ASE_NotPresent, kASIOPCMFormat},
                    IoFormatCase{"PcmWithoutDsdSupport", kv::test::Dsd::Absent, nullptr, false,
                                 kASIOPCMFormat, ASE_SUCCESS, kASIOPCMFormat},
                    IoFormatCase{"PcmAfterDsd", kv::test::Dsd::Supported, nullptr, true,
                                 kASIOPCMFormat, ASE_SUCCESS, kASIOPCMFormat},
                    IoFormatCase{"NegativeChangesNothing", kv::test::Dsd::Supported, nullptr, true,
                                 -1, ASE_NotPresent, kASIODSDFormat},
                    IoFormatCase{"UnknownChangesNothing", kv::test::Dsd::Supported, nullptr, true,
                                 7, ASE_NotPresent, kASIODSDFormat}),
    kv::test::ByLabel());

struct NameCase {
    const char* label;
    const wchar_t* name;
    // The device call made to fail on the render endpoint, or nullopt when the name can be read.
    std::optional<Call> failing;
    int supported;
    // Text that must appear in the debug output. Where it is just "szDeviceName=", the case shows
    // that a line was written, not which name followed.
    const char* logged;
};

class DeviceNames : public RateSwitch, public testing::WithParamInterface<NameCase> {};

// Calls the check directly on an endpoint from the enumerator, so no init is needed. A name that
// cannot be read and a null endpoint both answer 0, the same as an unsupported device.
TEST_P(DeviceNames, DecideWhetherTheDeviceIsSupported) {
    const NameCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.friendlyName = c.name;
    Build(1, config);
    m_driver = m_machine->Make();
    kv::ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(S_OK, m_machine->audio->CreateEnumerator(enumerator.Receive()));
    kv::ComPtr<IMMDevice> endpoint;
    ASSERT_EQ(S_OK, enumerator->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.Receive()));
    // Set after the endpoint has been fetched, so the failure falls on the driver's reading of the
    // name.
    if (c.failing) {
        m_machine->audio->Fail(*c.failing, E_FAIL, Flow::Render);
    }
    EXPECT_EQ(c.supported, m_driver->IsKorvanDevice(endpoint.Get()));
    EXPECT_TRUE(Logged("KorvanASIO2::IsKorvanDevice "));
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_EQ(0, m_driver->IsKorvanDevice(nullptr));
}

// The match ignores case and position: "kOrVaN" alone counts, and so does the name in capitals
// inside brackets. It has to be unbroken, so "KORV AN" does not.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNames,
    testing::Values(
        NameCase{"Korvan", L"Speakers (Korvan HD Audio)", std::nullopt, 1,
                 "szDeviceName=Speakers (Korvan HD Audio)"},
        NameCase{"AnyCase", L"kOrVaN", std::nullopt, 1, "szDeviceName=kOrVaN"},
        // The second name the driver looks for, inside an invented product.
        NameCase{"Intel", L"Speakers (Brightfield Intel Link)", std::nullopt, 1, "szDeviceName="},
        NameCase{"SoundWireAnywhere", L"Headphones on soundwire link 2", std::nullopt, 1,
                 "szDeviceName="},
        NameCase{"NonAsciiAround", L"H\u00f6gtalare (KORVAN)", std::nullopt, 1, "szDeviceName="},
        NameCase{"Other", L"Speakers (Varnholt High Definition Audio)", std::nullopt, 0,
                 "szDeviceName=Speakers (Varnholt"},
        NameCase{"Split", L"KORV AN", std::nullopt, 0, "szDeviceName=KORV AN"},
        NameCase{"Empty", L"", std::nullopt, 0, "szDeviceName="},
        NameCase{"StoreUnreadable", L"Speakers (Korvan HD Audio)", Call::OpenPropertyStore, 0,
                 "szDeviceName="},
        NameCase{"NameUnreadable", L"Speakers (Korvan HD Audio)", Call::PropertyGetValue, 0,
                 "szDeviceName="}),
    kv::test::ByLabel());

// The matching word comes after 400 other characters, so an answer of 1 would mean that the driver
// had read the name to its end.
TEST_F(RateSwitch, AnOverlongNameIsCutNotOverrun) {
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.friendlyName = std::wstring(400, L'x') + L"Korvan";
    Build(1, config);
    m_driver = m_machine->Make();
    kv::ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(S_OK, m_machine->audio->CreateEnumerator(enumerator.Receive()));
    kv::ComPtr<IMMDevice> endpoint;
    ASSERT_EQ(S_OK, enumerator->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.Receive()));
    // Too long for the buffer: unreadable, so not a supported device.
    EXPECT_EQ(0, m_driver->IsKorvanDevice(endpoint.Get()));
}

// The codec search on two codecs. The driver's own render stream holds the
// endpoint when the search starts.
struct SearchCase {
    const char* label;
    double rate;
    int follower; // -1: neither codec follows the endpoint
    // What the converter of a codec that does not follow the endpoint reports, whatever rate is
    // being played.
    std::uint16_t fixedFormat;
    std::vector<kv::vad::SampleWidth> renderWidths;
    std::optional<FaultRule> fault;
    ASIOError result;
    // Each trial stream in order, with its result. A codec is tried at 88200 and, if it matches,
    // again at 176400; a mismatch moves on to the next codec. With the second codec following,
    // that gives 88200 for the first and then 88200 and 176400 for the second. A trial that cannot
    // be opened ends the search.
    std::vector<std::pair<DWORD, HRESULT>> trials;
    // One list per codec. They show where the mode went: {{1, 1}, {0}} means that the search chose
    // the first codec, while the second had only init's 0.
    Modes modes;
};

class Search : public RateSwitch, public testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheCodecThatPlaysTheEndpoint) {
    const SearchCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.widths = c.renderWidths;
    Build(2, config);
    // A follower of -1 matches neither index, so both codecs then keep the fixed format.
    for (int entry = 0; entry < 2; ++entry) {
        if (entry == c.follower) {
            m_machine->Follow(entry);
        } else {
            m_machine->Codec(entry).converterFormat[kv::test::kConverterNode] = c.fixedFormat;
        }
    }
    MakeAndInit();
    // Codec discovery left the last entry current: init's mode went there.
    ASSERT_EQ((Modes{{}, {0}}), m_machine->Modes());
    ASSERT_TRUE(SelectFormat(m_driver, c.rate >= 2822400.0));
    // Set only after init, so that the driver's first streams open normally and the fault meets
    // the search.
    if (c.fault) {
        m_machine->audio->Fail(*c.fault);
    }

    EXPECT_EQ(c.result, m_driver->setSampleRate(c.rate));
    std::vector<std::pair<DWORD, HRESULT>> trials;
    for (const InitializeRecord& trial : m_machine->Trials()) {
        EXPECT_EQ(32, trial.format.Samples.wValidBitsPerSample);
        trials.emplace_back(trial.format.Format.nSamplesPerSec, trial.result);
    }
    EXPECT_EQ(c.trials, trials);
    EXPECT_EQ(c.modes, m_machine->Modes());

    const auto rate = static_cast<DWORD>(c.rate);
    const KorvanASIO2::State state = m_driver->Snapshot();
    if (c.result == ASE_OK) {
        EXPECT_EQ(rate, state.sampleRate);
        // The stream expected after success: 2822400 / 32 = 88200 at 32 bits for DSD, otherwise
        // the requested rate at 24 bits. The cases that succeed all offer 24 bits.
        ExpectRender(rate == 2822400 ? 88200 : rate, rate == 2822400 ? 32 : 24);
    } else {
        // Refused: the render stream is back at the old rate, nothing saved.
        EXPECT_EQ(48000u, state.sampleRate);
        ExpectRender(48000, 24);
        EXPECT_EQ(std::nullopt, Setting(kValueSampleRate));
    }
    // The capture stream cannot run at a DSD rate; at any other it moves in
    // step with the render stream, restored or rebuilt.
    EXPECT_EQ(c.result != ASE_OK || rate < 2822400, state.hasInputStream);
    if (state.hasInputStream) {
        EXPECT_EQ(state.outputBufferFrames, state.inputBufferFrames);
    }
}

constexpr std::uint16_t k48000Stereo16 = 0x0011;
// In the HD Audio format word 0x4000 selects the 44.1 kHz base, 0x0800 doubles it, 0x0040 means 32
// bits and the final 1 means two channels. It equals what the first trial plays, so a codec stuck
// on it passes at 88200 and is found out only at 176400.
constexpr std::uint16_t k88200Stereo32 = 0x4841;

// When neither codec follows, the outcome depends on the format. DSD is refused, since the
// bitstream might reach a codec still in PCM mode, while 44100 goes ahead on the codec already
// selected. In the refused cases the second codec gets one more 0 after init's, and no codec gets
// a 1. ALateRefusal lets the first trial through and fails the second, so the search has already
// moved between codecs when it has to put the selection back.
INSTANTIATE_TEST_SUITE_P(
    TwoCodecs, Search,
    testing::Values(SearchCase{"FirstFollows",
                               2822400.0,
                               0,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {176400, S_OK}},
                               {{1, 1}, {0}}},
                    SearchCase{"SecondFollows",
                               2822400.0,
                               1,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {88200, S_OK}, {176400, S_OK}},
                               {{}, {0, 1, 1}}},
                    SearchCase{"FirstMatchesOnlyAt88200",
                               2822400.0,
                               1,
                               k88200Stereo32,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {176400, S_OK}, {88200, S_OK}, {176400, S_OK}},
                               {{}, {0, 1, 1}}},
                    SearchCase{"NoneFollowsNoDsdModeGoesAnywhere",
                               2822400.0,
                               -1,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_NotPresent,
                               {{88200, S_OK}, {88200, S_OK}},
                               {{}, {0, 0}}},
                    SearchCase{"NoneFollowsAPcmRateKeepsTheSelection",
                               44100.0,
                               -1,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {88200, S_OK}},
                               {{}, {0, 0, 0}}},
                    SearchCase{"PcmRatesSearchToo",
                               44100.0,
                               0,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {176400, S_OK}},
                               {{0, 0}, {0}}},
                    SearchCase{"CurrentRateSearchesAndReopensTheStream",
                               48000.0,
                               0,
                               k48000Stereo16,
                               kAllWidths,
                               std::nullopt,
                               ASE_OK,
                               {{88200, S_OK}, {176400, S_OK}},
                               {{0, 0}, {0}}},
                    SearchCase{"TrialRefusedSendsNoMode",
                               2822400.0,
                               0,
                               k48000Stereo16,
                               kAllWidths,
                               FaultRule{Call::Initialize, E_FAIL, Flow::Render},
                               ASE_NotPresent,
                               {{88200, E_FAIL}},
                               {{}, {0, 0}}},
                    SearchCase{"NoThirtyTwoBitsNoSwitch",
                               44100.0,
                               0,
                               k48000Stereo16,
                               {{16, 16}, {24, 32}},
                               std::nullopt,
                               ASE_NotPresent,
                               {{88200, AUDCLNT_E_UNSUPPORTED_FORMAT}},
                               {{}, {0, 0}}},
                    SearchCase{"ALateRefusalPutsTheSelectionBack",
                               2822400.0,
                               1,
                               k48000Stereo16,
                               kAllWidths,
                               FaultRule{Call::Initialize, E_FAIL, Flow::Render, 1, 1},
                               ASE_NotPresent,
                               {{88200, S_OK}, {88200, E_FAIL}},
                               {{}, {0, 0}}}),
    kv::test::ByLabel());

// The same request on both machines: with one codec there is nothing to choose between, so no
// trial is opened, while two codecs make the driver give up its exclusive stream for the search.
TEST_F(RateSwitch, OneCodecOpensNoTrialClientTwoCodecsShareTheEndpoint) {
    Build(1);
    MakeAndInit();
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    EXPECT_TRUE(m_machine->Trials().empty());
    Release();

    // Without the driver's render stream out of the way every trial would
    // be refused as the endpoint's second exclusive client.
    Build(2);
    m_machine->Follow(0);
    MakeAndInit();
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    for (const InitializeRecord& trial : m_machine->Trials()) {
        EXPECT_NE(AUDCLNT_E_DEVICE_IN_USE, trial.result);
    }
    // Needed beside the loop, which would pass without checking anything if no trial had been
    // made.
    EXPECT_FALSE(m_machine->Trials().empty());
}

TEST_F(RateSwitch, LatenciesFollowTheNewRate) {
    Build(1);
    MakeAndInit();
    ASSERT_TRUE(SelectFormat(m_driver, true));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(2822400.0));
    const KorvanASIO2::State state = m_driver->Snapshot();
    std::vector<ASIOBufferInfo> buffers = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(ASE_OK, m_driver->createBuffers(buffers.data(), 2,
                                              static_cast<std::int32_t>(state.bufferSize),
                                              m_host.Callbacks()));
    std::int32_t input = 0;
    std::int32_t output = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
    // In DSD samples: the device's period of 970 frames of 32 bits each, the
    // buffer the host's half goes into; no capture stream, so the input is
    // one buffer.
    const auto size = static_cast<std::int32_t>(state.bufferSize);
    EXPECT_NEAR(32 * 970, output, 32);
    EXPECT_EQ(size, input);

    ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
    ASSERT_TRUE(SelectFormat(m_driver, false));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    const KorvanASIO2::State pcm = m_driver->Snapshot();
    ASSERT_EQ(ASE_OK,
              m_driver->createBuffers(buffers.data(), 2, static_cast<std::int32_t>(pcm.bufferSize),
                                      m_host.Callbacks()));
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
    // A period out; a period in and the margin of a millisecond (no
    // resampler for buffers of one direction).
    EXPECT_NEAR(static_cast<double>(pcm.bufferSize), output, 1);
    EXPECT_NEAR(static_cast<double>(pcm.bufferSize) + 44, input, 1);
}

} // namespace
