// The trial client of the codec search on the virtual render endpoint: the
// attempts it makes, what it leaves when the device refuses, and the codec
// format test over a simulated codec that reports a fixed converter format
// or follows what the trial stream programmed.

#include <windows.h>
#include <audioclient.h>

#include "wasapi/exclusive_stream.h"
#include "wasapi/wave_format.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/unit/rate_switch_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kv::vad::Call;
using kv::vad::FaultRule;
using kv::vad::Flow;
using kv::vad::InitializeRecord;
using kv::vad::ObjectKind;

// No "PreferredSize" stored at all.
constexpr DWORD kNoPreference = 0xFFFFFFFFu;

// Builds a two-channel format. The structure is zeroed before the helper fills it, so a field the
// helper leaves alone reads as 0 and not as stack garbage.
WAVEFORMATEXTENSIBLE Stereo(DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE format = {};
    MakeWaveFormatExtensible(format, 2, rate, bits);
    return format;
}

// Gives each test one simulated machine and one driver made on it. SetUp builds the ordinary
// device; a test that needs another device or more codecs calls Build again, which discards the
// first pair. Pointers and references taken from the old machine or from Endpoint() must not be
// used after that.
class TrialClient : public testing::Test {
protected:
    void SetUp() override { Build(kv::test::RateSwitchDevice()); }
    // The endpoint and the driver are let go before the machine is asked whether anything is left,
    // because both would otherwise still be held by the fixture itself.
    void TearDown() override {
        Release();
        m_machine->ExpectNothingLeft();
    }

    // The driver is released while the machine it was made on still exists, and only then is the
    // machine replaced. Settings, faults and codec formats belong after this call, since they are
    // meant for the new machine.
    void Build(const kv::vad::SystemConfig& config, int codecs = 1) {
        Release();
        // One sandbox at a time: they share the process's keys.
        m_machine.reset();
        // The assignment alone would not do: make_unique constructs the new machine before the old
        // one is destroyed, so for a moment both would exist. The reset above rules that out.
        m_machine = std::make_unique<kv::test::RateSwitchMachine>(codecs, config);
        m_driver = m_machine->Make();
    }
    // Drops the endpoint, then the driver. The expected count of 0 proves that the fixture held
    // the last reference, so a test that leaks a reference to the driver shows up here. Clearing
    // the pointer lets Build and TearDown both call this without a second release.
    void Release() {
        m_endpoint.Reset();
        if (m_driver) {
            EXPECT_EQ(0u, m_driver->NonDelegatingRelease());
            m_driver = nullptr;
        }
    }
    // Leaves the value absent for kNoPreference, whereas 0 is really written, so the two cases
    // stay distinct. The driver already exists by the time this runs, so the tests count on it
    // reading the setting later than its construction.
    void StorePreference(DWORD ms) {
        if (ms != kNoPreference) {
            ASSERT_EQ(0,
                      SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms));
        }
    }
    // Looks the default render endpoint up on first use and keeps it until Release. The pointer
    // returned is borrowed: callers don't release it. The checks are EXPECT because gtest's ASSERT
    // macros can't be used in a function that returns a value.
    IMMDevice* Endpoint() {
        if (!m_endpoint) {
            kv::ComPtr<IMMDeviceEnumerator> enumerator;
            EXPECT_EQ(S_OK, m_machine->audio->CreateEnumerator(enumerator.Receive()));
            EXPECT_EQ(S_OK,
                      enumerator->GetDefaultAudioEndpoint(eRender, eConsole, m_endpoint.Receive()));
        }
        return m_endpoint.Get();
    }
    // Searches for a substring in the captured lines, so a message can be given without its
    // trailing error code. The capture lives as long as the fixture, so a line logged earlier in
    // the same test also counts.
    bool Logged(const std::string& text) const {
        const auto lines = m_log.Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.find(text) != std::string::npos; });
    }

    // Declared first and therefore destroyed last: the capture outlives the machine and the
    // endpoint declared below it.
    kv::test::DebugOutputCapture m_log;
    std::unique_ptr<kv::test::RateSwitchMachine> m_machine;
    // A plain pointer that stands for one owned reference, given back through NonDelegatingRelease
    // in Release().
    KorvanASIO2* m_driver = nullptr;
    kv::ComPtr<IMMDevice> m_endpoint;
};

// The attempts as the device saw them, and the duration the client got.
struct AttemptCase {
    const char* label;
    // In milliseconds, while the durations and periods below are REFERENCE_TIME units of 100 ns:
    // 11 ms is 110000.
    DWORD preferredMs;
    REFERENCE_TIME minimumPeriod;
    bool alignTimerDriven;
    std::vector<FaultRule> faults;
    // Buffer duration and period of every Initialize, in order; -1 for the
    // aligned duration the device proposed in the answer before.
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> attempts;
    // What the driver's snapshot shows afterwards, in milliseconds. It is the preference in
    // effect, not the period used: with 2 stored and a 5 ms device minimum it stays 2.
    DWORD preferredAfter;
};

class Attempts : public TrialClient, public testing::WithParamInterface<AttemptCase> {};

// Compares the device's own record of Initialize calls with the expected list, so both the number
// of attempts and their order count, not just the client that comes out at the end.
TEST_P(Attempts, FollowTheDevicesAnswers) {
    const AttemptCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.minimumPeriod = c.minimumPeriod;
    config.render.alignTimerDriven = c.alignTimerDriven;
    // A stereo frame of 32-bit samples takes 8 bytes, so 128 bytes are 16 frames. The 10 ms retry
    // at 88200 Hz is 882 frames, which 16 does not divide, so that retry too has to be realigned.
    if (c.alignTimerDriven) {
        config.render.alignment = kv::vad::Alignment::Bytes(128);
    }
    Build(config);
    StorePreference(c.preferredMs);
    for (const FaultRule& rule : c.faults) {
        m_machine->audio->Fail(rule);
    }
    // A copy taken before the call. Its length tells how many records are older than this trial,
    // and those are cut from the front of the later log.
    const std::vector<InitializeRecord> before = m_machine->audio->InitializeLog();

    kv::ComPtr<IAudioClient> client = m_driver->getAudioClient(Endpoint(), Stereo(88200, 32));
    ASSERT_TRUE(client);
    EXPECT_TRUE(m_machine->audio->ActiveStream(Flow::Render).has_value());
    EXPECT_EQ(c.preferredAfter, m_driver->Snapshot().preferredMs);

    std::vector<InitializeRecord> log = m_machine->audio->InitializeLog();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before.size()));
    // Fatal on purpose: the loop below indexes both lists with the same counter.
    ASSERT_EQ(c.attempts.size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(AUDCLNT_SHAREMODE_EXCLUSIVE, log[i].shareMode);
        EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_NOPERSIST), log[i].streamFlags);
        EXPECT_EQ(88200u, log[i].format.Format.nSamplesPerSec);
        EXPECT_EQ(32, log[i].format.Samples.wValidBitsPerSample);
        auto expected = c.attempts[i];
        // The size to reopen with comes from the refused attempt's record, so a marked entry can't
        // be the first one. Duration and period are then equal, unlike the 4:2 ratio of an opening
        // attempt.
        if (expected.first < 0) {
            ASSERT_GT(i, 0u);
            const REFERENCE_TIME aligned =
                kv::wasapi::AlignedDuration(log[i - 1].bufferFrames, 88200);
            expected = {aligned, aligned};
        }
        EXPECT_EQ(expected.first, log[i].bufferDuration) << "attempt " << i;
        EXPECT_EQ(expected.second, log[i].periodicity) << "attempt " << i;
    }
    EXPECT_EQ(S_OK, log.back().result);
    EXPECT_TRUE(Logged("KorvanASIO2::getAudioClient end"));
    // The returned client is the last thing that keeps the stream open. Once it is reset the
    // endpoint must be free again, or the next trial would find it in use.
    client.Reset();
    EXPECT_FALSE(m_machine->audio->ActiveStream(Flow::Render).has_value());
}

// The first attempt starts from the larger of the preference and the device's minimum period, and
// asks for four times that as buffer and twice that as period. With 11 ms this gives 440000 and
// 220000; with 2 ms against a minimum of 50000 the minimum wins and gives 200000 and 100000. An
// invalid period is retried with the minimum for both values, a buffer size error with 100000 for
// both.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attempts,
    testing::Values(
        AttemptCase{"FirstAttemptIsFourAndTwoTimesThePreference",
                    kNoPreference,
                    30000,
                    false,
                    {},
                    {{440000, 220000}},
                    11},
        AttemptCase{
            "AStoredZeroMeansElevenMilliseconds", 0, 30000, false, {}, {{440000, 220000}}, 11},
        AttemptCase{"ALongerDevicePeriodWins", 2, 50000, false, {}, {{200000, 100000}}, 2},
        AttemptCase{"AnInvalidPeriodIsRetriedAtTheMinimum",
                    kNoPreference,
                    30000,
                    false,
                    {{Call::Initialize, AUDCLNT_E_INVALID_DEVICE_PERIOD, Flow::Render}},
                    {{440000, 220000}, {30000, 30000}},
                    11},
        AttemptCase{"ABufferSizeErrorIsRetriedAtTenMilliseconds",
                    kNoPreference,
                    30000,
                    false,
                    {{Call::Initialize, AUDCLNT_E_BUFFER_SIZE_ERROR, Flow::Render}},
                    {{440000, 220000}, {100000, 100000}},
                    11},
        AttemptCase{"NotAlignedReopensWithTheProposedDuration",
                    7,
                    30000,
                    true,
                    {},
                    {{280000, 140000}, {-1, -1}},
                    7},
        AttemptCase{"NotAlignedAfterARetryIsRealignedToo",
                    7,
                    30000,
                    true,
                    {{Call::Initialize, AUDCLNT_E_BUFFER_SIZE_ERROR, Flow::Render}},
                    {{280000, 140000}, {100000, 100000}, {-1, -1}},
                    7}),
    kv::test::ByLabel());

struct FailureCase {
    const char* label;
    bool noEndpoint;
    bool alignTimerDriven;
    std::vector<FaultRule> faults;
    // Text that some captured line must contain. Where it ends in a number, that is the HRESULT in
    // hex, such as 80004005 for E_FAIL.
    const char* message;
};

class Failures : public TrialClient, public testing::WithParamInterface<FailureCase> {};

// Each case goes through the refusal twice, once by calling getAudioClient directly and once
// through TestCodecFormat, so its faults have to last for both trials.
TEST_P(Failures, LeaveNoClientAndSaySo) {
    const FailureCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    config.render.alignTimerDriven = c.alignTimerDriven;
    config.render.alignment = kv::vad::Alignment::Bytes(128);
    Build(config);
    StorePreference(7);
    // The endpoint is fetched before the faults are set, so that they meet the driver's calls and
    // not the fixture's own lookup.
    IMMDevice* endpoint = c.noEndpoint ? nullptr : Endpoint();
    for (const FaultRule& rule : c.faults) {
        m_machine->audio->Fail(rule);
    }
    EXPECT_FALSE(m_driver->getAudioClient(endpoint, Stereo(88200, 32)));
    EXPECT_TRUE(Logged(c.message)) << c.message;
    // A client that was activated before the failure must have been released on the way out as
    // well.
    EXPECT_EQ(0, m_machine->audio->LiveObjects(ObjectKind::AudioClient));
    // A trial that cannot be had is the end of the search: -1, before any
    // codec is asked.
    EXPECT_EQ(CodecTrial::NoClient, m_driver->TestCodecFormat(endpoint, 0, 88200, 32));
    // An empty verb list shows that the failure came before the codec was reached, which separates
    // NoClient from a NoMatch given by a codec's answer.
    EXPECT_TRUE(m_machine->Codec(0).Verbs().empty());
}

// The fault counts follow from the two trials: a refusal that ends a trial at once needs 2, while
// the buffer size error is retried within each trial and needs 4 to defeat both attempts of both.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    testing::Values(
        FailureCase{
            "NoEndpoint", true, false, {}, "KorvanASIO2::getAudioClient device or format error"},
        FailureCase{"ActivateFails",
                    false,
                    false,
                    {{Call::ActivateAudioClient, E_OUTOFMEMORY, Flow::Render, 0, 2}},
                    "KorvanASIO2::getAudioClient pDevice->Activate error:"},
        FailureCase{"PeriodUnreadable",
                    false,
                    false,
                    {{Call::GetDevicePeriod, E_FAIL, Flow::Render, 0, 2}},
                    "KorvanASIO2::getAudioClient get period error:80004005"},
        FailureCase{"InitializeRefused",
                    false,
                    false,
                    {{Call::Initialize, E_FAIL, Flow::Render, 0, 2}},
                    "KorvanASIO2::getAudioClient pAudioClient->Initialize2 error:80004005"},
        FailureCase{"RetryRefusedToo",
                    false,
                    false,
                    {{Call::Initialize, AUDCLNT_E_BUFFER_SIZE_ERROR, Flow::Render, 0, 4}},
                    "KorvanASIO2::getAudioClient pAudioClient->Initialize2 error:88890016"},
        FailureCase{"NotAlignedWithoutASize",
                    false,
                    false,
                    {{Call::Initialize, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, Flow::Render, 0, 2}},
                    "KorvanASIO2::getAudioClient pAudioClient->GetBufferSize error:"},
        FailureCase{"NotAlignedAndNoNewClient",
                    false,
                    true,
                    {{Call::ActivateAudioClient, E_OUTOFMEMORY, Flow::Render, 1, 1},
                     {Call::ActivateAudioClient, E_OUTOFMEMORY, Flow::Render, 2, 1}},
                    "KorvanASIO2::getAudioClient pDevice->Activate(IID_IAudioClient, CLSCTX_ALL "
                    "error:8007000e"}),
    kv::test::ByLabel());

// The first client holds the endpoint in exclusive mode for the whole test, so later trials fail
// at Initialize even though their format is fine. It goes out of scope before TearDown checks for
// leftovers.
TEST_F(TrialClient, AnEndpointInUseGivesNoTrialClient) {
    kv::ComPtr<IAudioClient> held = m_driver->getAudioClient(Endpoint(), Stereo(48000, 16));
    ASSERT_TRUE(held);
    EXPECT_FALSE(m_driver->getAudioClient(Endpoint(), Stereo(88200, 32)));
    EXPECT_EQ(AUDCLNT_E_DEVICE_IN_USE, m_machine->audio->InitializeLog().back().result);
    EXPECT_EQ(CodecTrial::NoClient, m_driver->TestCodecFormat(Endpoint(), 0, 88200, 32));
}

// The converter format a codec reports against the rate and depth tested.
struct FormatCase {
    const char* label;
    // The HD Audio converter format word: bit 14 picks base 44100 over 48000, bits 11 to 13 hold
    // the multiplier less one, bits 8 to 10 the divisor less one, and bits 4 to 6 the sample size.
    // In 0x4841 that is 44100 times 2 with size code 4, so 88200 Hz and 32 bits.
    std::uint16_t reported;
    DWORD rate;
    DWORD bits;
    CodecTrial result;
};

class CodecFormat : public TrialClient, public testing::WithParamInterface<FormatCase> {};

// The codec reports a fixed word whatever the trial stream plays, so the result depends only on
// how that word decodes against the rate and depth asked.
TEST_P(CodecFormat, MatchesOnlyTheRateAndDepthAsked) {
    const FormatCase& c = GetParam();
    m_machine->Codec(0).converterFormat[kv::test::kConverterNode] = c.reported;
    EXPECT_EQ(c.result, m_driver->TestCodecFormat(Endpoint(), 0, c.rate, c.bits));
    // The trial stream opened and went again, and the one verb asked node 2
    // of the entry's codec for its converter format.
    EXPECT_FALSE(m_machine->audio->ActiveStream(Flow::Render).has_value());
    const std::vector<InitializeRecord> trials = m_machine->Trials();
    ASSERT_EQ(1u, trials.size());
    EXPECT_EQ(S_OK, trials[0].result);
    EXPECT_EQ(c.rate, trials[0].format.Format.nSamplesPerSec);
    const std::vector<std::uint32_t>& verbs = m_machine->Codec(0).Verbs();
    // Read from the top, the verb is codec address 2, node 02, then A0000, the request for the
    // converter format.
    EXPECT_NE(std::find(verbs.begin(), verbs.end(), 0x202A0000u), verbs.end());
}

// In 0x4941 the multiplier 2 and the divisor 2 cancel out, leaving 44100. 0x4851 differs from a
// match only in its size code, 5, which stands for no depth. 0xC84F is 0x4841 with the stream type
// bit set and another channel count, and it still matches.
INSTANTIATE_TEST_SUITE_P(
    Formats, CodecFormat,
    testing::Values(
        FormatCase{"Base44100Bits32", 0x4041, 44100, 32, CodecTrial::Match},
        FormatCase{"Mult2Is88200", 0x4841, 88200, 32, CodecTrial::Match},
        FormatCase{"Mult4Is176400", 0x5841, 176400, 32, CodecTrial::Match},
        FormatCase{"Bits24IsNot32", 0x4831, 88200, 32, CodecTrial::NoMatch},
        FormatCase{"Base48000Mult2Is96000", 0x0841, 96000, 32, CodecTrial::Match},
        FormatCase{"Is96000Not88200", 0x0841, 88200, 32, CodecTrial::NoMatch},
        FormatCase{"At176400Bits24IsNot32", 0x5831, 176400, 32, CodecTrial::NoMatch},
        FormatCase{"DivisorHalves", 0x4941, 44100, 32, CodecTrial::Match},
        FormatCase{"ReservedSizeMatchesNothing", 0x4851, 88200, 32, CodecTrial::NoMatch},
        FormatCase{"StreamTypeAndChannelsAreIgnored", 0xC84F, 88200, 32, CodecTrial::Match}),
    kv::test::ByLabel());

// Codec 0 reports what the trial stream set up, codec 1 stays at 0x0011, which is 48000 Hz and 16
// bits. The trials run back to back on one endpoint, so each also depends on the one before having
// closed its stream.
TEST_F(TrialClient, AFollowingCodecMatchesWhatTheTrialProgrammed) {
    Build(kv::test::RateSwitchDevice(), 2);
    m_machine->Follow(0);
    m_machine->Codec(1).converterFormat[kv::test::kConverterNode] = 0x0011;
    EXPECT_EQ(CodecTrial::Match, m_driver->TestCodecFormat(Endpoint(), 0, 88200, 32));
    EXPECT_EQ(CodecTrial::Match, m_driver->TestCodecFormat(Endpoint(), 0, 176400, 32));
    EXPECT_EQ(CodecTrial::Match, m_driver->TestCodecFormat(Endpoint(), 0, 44100, 24));
    // A codec that plays something else keeps its own format.
    EXPECT_EQ(CodecTrial::NoMatch, m_driver->TestCodecFormat(Endpoint(), 1, 88200, 32));
}

// The converter's answer is lost on the way: the codec stays silent, the
// driver hands back too few bytes, or reading the answer fails. A lost answer
// taken for 0 would decode to 48000 Hz and 8 bits, so that is the format
// asked for; the codec's real format is another. Only an answer that came
// back matches, a real zero among them.
enum class Answer { Kept, Silent, Short, Unreadable };
struct LostAnswerCase {
    const char* label;
    Answer answer;
    std::uint16_t converterFormat;
    CodecTrial match;
};

class LostAnswer : public TrialClient, public testing::WithParamInterface<LostAnswerCase> {};

// Breaks the answer at one of three places and expects NoMatch, with an undisturbed zero answer as
// the control that must match.
TEST_P(LostAnswer, IsNoMatch) {
    const LostAnswerCase& c = GetParam();
    kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
    // 8 valid bits travel in 16, as the driver builds its formats.
    config.render.widths.push_back({8, 16});
    // The extra width has to be in the configuration before the machine is built from it. If the
    // device refused the 8-bit stream, the result would be NoClient and the codec would not be
    // asked at all.
    Build(config);
    // Both references point into the current machine, so they are taken after Build.
    kv::sim::SimCodec& codec = m_machine->Codec(0);
    kv::sim::SimCodecPort& port = *m_machine->ports[0];
    codec.converterFormat[kv::test::kConverterNode] = c.converterFormat;
    switch (c.answer) {
    case Answer::Kept:
        break;
    case Answer::Silent:
        codec.silentVerbs.insert(0x202A0000u);
        break;
    case Answer::Short:
        port.shortAnswers = true;
        break;
    case Answer::Unreadable:
        port.responseReadFails = true;
        break;
    }
    EXPECT_EQ(c.match, m_driver->TestCodecFormat(Endpoint(), 0, 48000, 8));
    const std::vector<std::uint32_t>& verbs = codec.Verbs();
    // The request did reach the codec in each case, so NoMatch comes from the lost answer and not
    // from a verb that was never sent.
    EXPECT_NE(std::find(verbs.begin(), verbs.end(), 0x202A0000u), verbs.end());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LostAnswer,
    testing::Values(LostAnswerCase{"ARealZero", Answer::Kept, 0x0000, CodecTrial::Match},
                    LostAnswerCase{"Silent", Answer::Silent, 0x4841, CodecTrial::NoMatch},
                    LostAnswerCase{"Short", Answer::Short, 0x4841, CodecTrial::NoMatch},
                    LostAnswerCase{"Unreadable", Answer::Unreadable, 0x4841, CodecTrial::NoMatch}),
    kv::test::ByLabel());

// The machine has one codec, so entry 5 does not exist. Codec 0 is given 0x4841, which would match
// 88200 Hz and 32 bits, so falling back to the first entry would show up as a Match.
TEST_F(TrialClient, AnEntryPastTheTableIsNoMatch) {
    m_machine->Codec(0).converterFormat[kv::test::kConverterNode] = 0x4841;
    EXPECT_EQ(CodecTrial::NoMatch, m_driver->TestCodecFormat(Endpoint(), 5, 88200, 32));
}

} // namespace
