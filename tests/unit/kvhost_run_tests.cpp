// The host side of a kvhost run against a fake driver: every refusal is
// reported with the driver's name, the call and its ASIOError, the buffers
// are disposed again, and on a perfect digital loop a host that follows the
// sample position gets a whole ramp at the loop's latency, across a gap the
// driver announces too.

#include "tests/support/case_label.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/stream_run.h"
#include "tools/kvhost/switch_analysis.h"
#include "tools/kvhost/timeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs RunStream, through a DriverSession, against a fake IASIO driver held in memory, and checks
// what comes back. The refusal cases make one driver call fail, or offer a sample type the host
// turns down, and compare the whole of stderr. The loop cases let start() spawn a thread that
// calls the host's bufferSwitch and carries outputs back to inputs; Ramps and AnalyseSwitches then
// judge the StreamResult. A test sets the fake's fields before the run, because the loop thread
// reads them unlocked, and reads its findings after RunStream returns, when disposeBuffers has
// joined that thread.
constexpr std::int32_t kBuffer = 480;
// The asioMessage selectors a driver sends to ask about and announce a gap.
constexpr std::int32_t kSelectorSupported = 1;
constexpr std::int32_t kResyncRequest = 5;

// A driver whose every answer a test sets. With `loops`, start() runs a
// thread whose device is a line indexed by the sample position: the output
// half handed with position S goes onto it at S + one buffer, the input
// half handed with S comes from S - one buffer. Both latencies are one
// buffer; with `jumpAt` the position jumps as a driver's does after it lost
// `jumpPeriods` periods, which then never reach the line.
class FakeDriver : public IASIO {
public:
    // Compared with the method's name in start, getChannels, getBufferSize, getSampleRate,
    // getChannelInfo and createBuffers. The other methods ignore it, so naming one of them makes
    // nothing fail.
    std::string failing; // the call that returns `failure`
    ASIOError failure = ASE_NotPresent;
    ASIOSampleType type = ASIOSTInt24LSB;
    bool loops = false;
    bool positions = true;    // getSamplePosition answers
    std::uint64_t jumpAt = 0; // the switch whose position jumps; 0: none
    int jumpPeriods = 0;
    int disposeCalls = 0;
    int startCalls = 0;
    // Written by the loop thread before its first switch, so read it only once that thread has
    // been joined. -1 means the question was never put.
    std::int32_t hostTakesResync = -1; // the host's answer, once asked

    // A std::thread destroyed while still joinable ends the process, so the thread is joined even
    // when a test leaves early.
    ~FakeDriver() { StopThread(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Only counts and never deletes, which is what lets the tests keep the fake on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    ASIOBool STDMETHODCALLTYPE init(void*) override { return ASIOTrue; }
    void STDMETHODCALLTYPE getDriverName(char* name) override { std::strcpy(name, "Fake"); }
    std::int32_t STDMETHODCALLTYPE getDriverVersion() override { return 1; }
    void STDMETHODCALLTYPE getErrorMessage(char* text) override { text[0] = '\0'; }
    ASIOError STDMETHODCALLTYPE start() override {
        ++startCalls;
        if (failing == "start") {
            return failure;
        }
        if (loops) {
            // Set before the thread exists: Loop tests the flag ahead of its first switch and
            // would otherwise be free to return without making one.
            m_running = true;
            m_thread = std::thread([this] { Loop(); });
        }
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE stop() override {
        StopThread();
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getChannels(std::int32_t* in, std::int32_t* out) override {
        *in = *out = 2;
        // The counts are filled in on failure too, so the returned error is the only sign of a
        // refusal.
        return failing == "getChannels" ? failure : ASE_OK;
    }
    // One buffer each way, so a sample comes back 480 + 480 = 960 frames after the position it was
    // handed over with.
    ASIOError STDMETHODCALLTYPE getLatencies(std::int32_t* in, std::int32_t* out) override {
        *in = *out = kBuffer;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getBufferSize(std::int32_t* minSize, std::int32_t* maxSize,
                                              std::int32_t* preferred,
                                              std::int32_t* granularity) override {
        *minSize = *maxSize = *preferred = kBuffer;
        *granularity = 0;
        return failing == "getBufferSize" ? failure : ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE canSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError STDMETHODCALLTYPE getSampleRate(ASIOSampleRate* rate) override {
        *rate = 48000.0;
        return failing == "getSampleRate" ? failure : ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE setSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError STDMETHODCALLTYPE getClockSources(ASIOClockSource*, std::int32_t*) override {
        return ASE_NotPresent;
    }
    ASIOError STDMETHODCALLTYPE setClockSource(std::int32_t) override { return ASE_NotPresent; }
    ASIOError STDMETHODCALLTYPE getSamplePosition(ASIOSamples* position,
                                                  ASIOTimeStamp* stamp) override {
        // Refuses without touching the caller's structs, which leaves the host no position to
        // follow.
        if (!positions) {
            return ASE_SPNotAdvancing;
        }
        // The 64-bit position is split into two 32-bit halves: 6720 gives hi 0 and lo 6720, and hi
        // becomes 1 at 2^32. It is loaded from an atomic because the loop thread stores it.
        const auto samples = static_cast<std::uint64_t>(m_position.load());
        position->hi = static_cast<std::uint32_t>(samples >> 32);
        position->lo = static_cast<std::uint32_t>(samples);
        *stamp = {0, 0};
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) override {
        info->type = type;
        // isInput is read here, so the caller must have set it before the call. The type is the
        // same for all channels.
        std::strcpy(info->name, info->isInput ? "fake in" : "fake out");
        return failing == "getChannelInfo" ? failure : ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* infos, std::int32_t count,
                                              std::int32_t size,
                                              ASIOCallbacks* callbacks) override {
        if (failing == "createBuffers") {
            return failure;
        }
        // Four bytes a sample is room for the widest type the loop tests use, 32 bits: 480 * 4 =
        // 1920 bytes a half. Narrower types fill only the front of it.
        const std::size_t bytes = static_cast<std::size_t>(size) * 4;
        // Two halves for each entry, in order: entry 1 has slots 2 and 3. The memory stays until
        // the next createBuffers or the fake's end; disposeBuffers does not free it.
        m_storage.assign(static_cast<std::size_t>(count) * 2, std::vector<unsigned char>(bytes));
        // Loop works from this copy, not from the host's array. It is taken before the pointers
        // exist, so the loop below writes them to both.
        m_infos.assign(infos, infos + count);
        for (std::int32_t i = 0; i < count; ++i) {
            for (int h = 0; h < 2; ++h) {
                infos[i].buffers[h] = m_storage[static_cast<std::size_t>(i * 2 + h)].data();
                m_infos[static_cast<std::size_t>(i)].buffers[h] = infos[i].buffers[h];
            }
        }
        m_frameBytes = static_cast<std::size_t>(SampleFormatOf(type).bytes);
        // Keeps the pointer, not a copy: the host's callback table has to outlive the loop thread.
        m_callbacks = callbacks;
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE disposeBuffers() override {
        ++disposeCalls;
        StopThread();
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE controlPanel() override { return ASE_NotPresent; }
    ASIOError STDMETHODCALLTYPE future(std::int32_t, void*) override { return ASE_NotPresent; }
    ASIOError STDMETHODCALLTYPE outputReady() override { return ASE_NotPresent; }

private:
    // 4096 periods are 1,966,080 frames, about 41 s at 48 kHz. Beyond that Loop hands out silence
    // and drops the output instead of leaving the line.
    static constexpr std::int64_t kLineFrames = 4096 * kBuffer;

    void Loop() {
        hostTakesResync =
            m_callbacks->asioMessage(kSelectorSupported, kResyncRequest, nullptr, nullptr);
        // Starts as zeros, so a stretch that no output reached is heard as silence; that is how
        // skipped periods show up. There is a line per buffer entry, inputs and outputs together,
        // so channelNum has to stay below that count.
        std::vector<std::vector<unsigned char>> line(
            m_infos.size(), std::vector<unsigned char>(kLineFrames * m_frameBytes, 0));
        const std::size_t half = kBuffer * m_frameBytes;
        int index = 0;
        std::int64_t position = 0;
        for (std::uint64_t k = 0; m_running; ++k) {
            // k counts switches, not frames. With jumpAt 12 and jumpPeriods 2, switch 12 comes
            // with position 5760 + 960 = 6720, and nothing is ever written to line frames 6240 to
            // 7199.
            if (jumpAt != 0 && k == jumpAt) {
                position += std::int64_t{jumpPeriods} * kBuffer;
                // Announced only to a host that said it takes the message, and before the new
                // position is stored: a host that asks from inside the message still gets the
                // previous switch's position.
                if (hostTakesResync == 1) {
                    m_callbacks->asioMessage(kResyncRequest, 0, nullptr, nullptr);
                }
            }
            // Stored ahead of bufferSwitch, so a getSamplePosition call made inside the callback
            // returns the position of this very switch.
            m_position = position;
            // Channel c's input hears channel c's output.
            const std::int64_t heard = position - kBuffer;
            for (const ASIOBufferInfo& in : m_infos) {
                if (in.isInput) {
                    auto* to = static_cast<unsigned char*>(in.buffers[index]);
                    if (heard >= 0 && heard + kBuffer <= kLineFrames) {
                        std::memcpy(to, &line[in.channelNum][heard * m_frameBytes], half);
                    } else {
                        std::memset(to, 0, half);
                    }
                }
            }
            // The inputs must be filled before this call and the outputs collected after it, since
            // the host reads and writes both inside the callback. The output for position 0 goes
            // onto the line at 480 and is heard by the switch at 960.
            m_callbacks->bufferSwitch(index, ASIOTrue);
            const std::int64_t played = position + kBuffer;
            for (const ASIOBufferInfo& out : m_infos) {
                if (!out.isInput && played + kBuffer <= kLineFrames) {
                    std::memcpy(&line[out.channelNum][played * m_frameBytes], out.buffers[index],
                                half);
                }
            }
            // The halves alternate across a jump as well, so a gap shows in the position and not
            // in the index.
            index = 1 - index;
            position += kBuffer;
            // Not tied to the 10 ms of audio in a period, so elapsed time says nothing about the
            // position.
            Sleep(1);
        }
    }
    void StopThread() {
        // The flag has to fall before the join, or Loop would never end. Calling this again, or
        // with no thread started, does nothing more, so stop, disposeBuffers and the destructor
        // can all use it. It must not run on the loop thread, which cannot join itself.
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    ULONG m_refs = 1;
    std::vector<std::vector<unsigned char>> m_storage;
    std::vector<ASIOBufferInfo> m_infos;
    std::size_t m_frameBytes = 0;
    ASIOCallbacks* m_callbacks = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<std::int64_t> m_position{0};
    std::thread m_thread;
};

struct RefusalCase {
    const char* label;
    const char* call;
    ASIOError failure;
    ASIOSampleType type;
    // The complete stderr text, newline included, so one extra line of output fails the case.
    const char* message;
    bool buffersMade; // disposeBuffers must follow
};

// Only the start cases expect a disposal, because only there has createBuffers already succeeded.
// In DsdType no driver call fails: the host itself turns the type down after a successful
// getChannelInfo.
const RefusalCase kRefusals[] = {
    {"Start", "start", ASE_NotPresent, ASIOSTInt24LSB,
     "kvhost: Fake: start() failed: ASE_NotPresent (-1000)\n", true},
    {"StartHardware", "start", ASE_HWMalfunction, ASIOSTInt16LSB,
     "kvhost: Fake: start() failed: ASE_HWMalfunction (-999)\n", true},
    {"CreateBuffers", "createBuffers", ASE_InvalidMode, ASIOSTInt24LSB,
     "kvhost: Fake: createBuffers() failed: ASE_InvalidMode (-997)\n", false},
    {"BufferSize", "getBufferSize", ASE_NotPresent, ASIOSTInt24LSB,
     "kvhost: Fake: getBufferSize() failed: ASE_NotPresent (-1000)\n", false},
    {"ChannelInfo", "getChannelInfo", ASE_InvalidParameter, ASIOSTInt24LSB,
     "kvhost: Fake: getChannelInfo(output 0) failed: ASE_InvalidParameter (-998)\n", false},
    {"DsdType", "", ASE_OK, ASIOSTDSDInt8MSB1,
     "kvhost: Fake: getChannelInfo(output 0) failed: sample type ASIOSTDSDInt8MSB1 (33), which "
     "kvhost does not handle\n",
     false},
};

class RunRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RunRefusal, NamesTheDriverTheCallAndItsError) {
    const RefusalCase& c = GetParam();
    FakeDriver fake;
    fake.failing = c.call;
    fake.failure = c.failure;
    fake.type = c.type;
    // This is the reference passed to Adopt below; the count of 1 the fake starts with stands for
    // the stack object. The session is declared after the fake and so goes first.
    fake.AddRef();
    DriverSession session;
    session.Attach("Fake", kv::ComPtr<IASIO>::Adopt(&fake));

    StreamPlan plan;
    plan.outputs = 2;
    plan.inputs = 2;
    plan.signal = OutputSignal::Ramp;
    plan.seconds = 0.2;
    StreamResult result;
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, so that a failure here still reaches the line that ends the
    // stderr capture.
    EXPECT_FALSE(RunStream(session, plan, result));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.message, err);
    EXPECT_EQ(c.buffersMade ? 1 : 0, fake.disposeCalls);
}

INSTANTIATE_TEST_SUITE_P(Calls, RunRefusal, testing::ValuesIn(kRefusals), kv::test::ByLabel());

// Runs a loopback of `seconds` on `fake`; false (after a failed assertion)
// when the run did not come through.
bool Loopback(FakeDriver& fake, StreamResult& result, double seconds = 0.3, double stallEvery = 0) {
    fake.loops = true;
    fake.AddRef();
    DriverSession session;
    session.Attach("Fake", kv::ComPtr<IASIO>::Adopt(&fake));
    StreamPlan plan;
    plan.outputs = 2;
    plan.inputs = 2;
    plan.signal = OutputSignal::Ramp;
    plan.seconds = seconds;
    plan.paired = true;
    plan.stallEverySeconds = stallEvery;
    testing::internal::CaptureStderr();
    const bool ran = RunStream(session, plan, result);
    const std::string err = testing::internal::GetCapturedStderr();
    // The captured stderr is attached so that a failed run shows the host's own reason.
    EXPECT_TRUE(ran) << err;
    EXPECT_EQ(1, fake.disposeCalls);
    return ran;
}

std::vector<TimelineRampAnalysis> Ramps(const StreamResult& result) {
    // One timeline serves all channels, since they were all filled by the same switches.
    const Timeline timeline = TimelineOf(result.switches, result.bufferSize);
    std::vector<TimelineRampAnalysis> ramps;
    for (std::size_t c = 0; c < result.captured.size(); ++c) {
        ramps.push_back(AnalyseTimelineRamp(result.inputFormats[c], result.captured[c].data(),
                                            result.capturedFrames, timeline, static_cast<int>(c),
                                            result.rampBits[c]));
    }
    return ramps;
}

class DigitalLoop : public testing::TestWithParam<ASIOSampleType> {};

TEST_P(DigitalLoop, TheRampIsWholeFromFrameZeroAtTheReportedLatency) {
    FakeDriver fake;
    fake.type = GetParam();
    StreamResult result;
    ASSERT_TRUE(Loopback(fake, result));
    // 0.3 s is 14400 frames or 30 periods; asking for 25 (12000 frames) leaves some slack at the
    // end while ruling out a run too short to prove anything.
    ASSERT_GE(result.capturedFrames, 25u * kBuffer);
    EXPECT_EQ(0, result.timelineOrigin);

    const auto ramps = Ramps(result);
    for (std::size_t c = 0; c < ramps.size(); ++c) {
        const TimelineRampAnalysis& ramp = ramps[c];
        // Stops here because the checks below mean nothing for a ramp that was not found.
        ASSERT_TRUE(ramp.found) << "channel " << c;
        EXPECT_TRUE(ramp.Whole()) << "channel " << c << " first fault " << ramp.firstFaultPosition;
        EXPECT_EQ(0u, ramp.firstHeardFrame) << "channel " << c;
        EXPECT_EQ(result.inputLatency + result.outputLatency, ramp.latencyFrames)
            << "channel " << c;
        EXPECT_TRUE(ramp.gaps.empty()) << "channel " << c;
    }
    const SwitchAnalysis switches = AnalyseSwitches(result.switches, kBuffer, 48000.0);
    EXPECT_EQ(0u, switches.indexOutOfTurn);
    EXPECT_EQ(0u, switches.missed);
    EXPECT_EQ(0u, switches.positionStalled);
    EXPECT_EQ(0u, result.resyncRequests);
    EXPECT_TRUE(result.cpu.measured);
    // The fake makes all its callbacks from the one thread that start() created.
    EXPECT_EQ(1u, result.cpu.threadsSeen);
}

// Samples of 16, 24 and 32 bits, so the loop is checked with different frame sizes.
INSTANTIATE_TEST_SUITE_P(Types, DigitalLoop,
                         testing::Values(ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB),
                         [](const testing::TestParamInfo<ASIOSampleType>& param) {
                             // "ASIOSTInt24LSB" -> "Int24LSB"
                             return std::string(SampleTypeName(param.param)).substr(6);
                         });

TEST(DigitalLoopGap, TheHostFollowsTheJumpAndCountsTheResync) {
    FakeDriver fake;
    // Switch 11 has position 5280; switch 12 would have had 5760 but comes with 6720, two periods
    // of 480 further on.
    fake.jumpAt = 12;
    fake.jumpPeriods = 2;
    StreamResult result;
    ASSERT_TRUE(Loopback(fake, result));
    EXPECT_EQ(1, fake.hostTakesResync);
    EXPECT_EQ(1u, result.resyncRequests);
    ASSERT_EQ(1u, result.resyncPositions.size());
    // Where the skipped audio begins: the position the host expected next.
    EXPECT_EQ(12 * kBuffer, result.resyncPositions[0]);

    const SwitchAnalysis switches = AnalyseSwitches(result.switches, kBuffer, 48000.0);
    ASSERT_EQ(1u, switches.jumps.size());
    EXPECT_EQ(12 * kBuffer, switches.jumps[0].skippedFrom);
    EXPECT_EQ(2u, switches.missed);
    EXPECT_EQ(0u, switches.late);
    for (const TimelineRampAnalysis& ramp : Ramps(result)) {
        // The ramp still counts as whole: the skipped stretch is listed as a gap, not as a fault.
        EXPECT_TRUE(ramp.Whole()) << "first fault " << ramp.firstFaultPosition;
        EXPECT_EQ(2 * kBuffer, ramp.latencyFrames);
        ASSERT_EQ(1u, ramp.gaps.size());
        // The skipped periods come back as silence one latency later.
        EXPECT_EQ(12 * kBuffer + 2 * kBuffer, ramp.gaps[0].position);
        EXPECT_EQ(2 * kBuffer, ramp.gaps[0].skippedFrames);
        // Both directions are placed by sample position, so the jump moves them together and the
        // latency stays at 960.
        EXPECT_EQ(ramp.latencyFrames, ramp.gaps[0].latencyAfter);
    }
}

TEST(DigitalLoopGap, WithoutAPositionTheHostCountsItsOwn) {
    FakeDriver fake;
    // No jump is set, so a host adding 480 a switch arrives at the same positions the fake uses
    // internally, and the latency still comes out at 960.
    fake.positions = false;
    StreamResult result;
    ASSERT_TRUE(Loopback(fake, result));
    for (const TimelineRampAnalysis& ramp : Ramps(result)) {
        EXPECT_TRUE(ramp.Whole()) << "first fault " << ramp.firstFaultPosition;
        EXPECT_EQ(2 * kBuffer, ramp.latencyFrames);
    }
}

TEST(HostStalls, EverySoManySecondsOfAudioAndNoneTooNearTheEnd) {
    FakeDriver fake;
    StreamResult result;
    // 50 periods; a stall every 10, the last one at least the round trip
    // and eight periods before the end.
    ASSERT_TRUE(Loopback(fake, result, 0.5, 0.1));
    // 0.5 s is 24000 frames and 0.1 s is 4800. The last stall, at 19200, is 4800 frames from the
    // end, exactly the two periods of round trip plus eight. One at 24000 would fall on the end
    // itself.
    EXPECT_EQ(4u, result.stallsMade);
    std::vector<std::int64_t> stalledAt;
    // A stall holds up the fake's thread but not its position, which moves on by one buffer a
    // switch however long the callback took, so the stalls land on exact multiples of 4800.
    for (const SwitchRecord& record : result.switches) {
        if (record.stalled) {
            stalledAt.push_back(record.position);
        }
    }
    EXPECT_EQ((std::vector<std::int64_t>{4800, 9600, 14400, 19200}), stalledAt);
    // 80 ms asleep in bufferSwitch are not the host's work.
    EXPECT_LT(result.cpu.hostSeconds, 0.04);
}

} // namespace
