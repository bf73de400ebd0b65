// The host side of a kvhost run against a fake driver: every refusal is
// reported with the driver's name, the call and its ASIOError, the buffers
// are disposed again, and on a perfect digital loop the host's own frame
// bookkeeping gives a gapless ramp at the loop's latency.

#include "tests/support/case_label.h"
#include "tools/kvhost/driver_session.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/stream_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t kBuffer = 480;

// A driver whose every answer a test sets. With `loops`, start() runs a
// thread that calls bufferSwitch and then copies each output half into the
// same input half: what the host writes at switch k it reads at switch k + 2.
class FakeDriver : public IASIO {
public:
    std::string failing; // the call that returns `failure`
    ASIOError failure = ASE_NotPresent;
    ASIOSampleType type = ASIOSTInt24LSB;
    bool loops = false;
    int disposeCalls = 0;
    int startCalls = 0;

    ~FakeDriver() { StopThread(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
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
        return failing == "getChannels" ? failure : ASE_OK;
    }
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
        const std::uint64_t samples = m_switches.load() * static_cast<std::uint64_t>(kBuffer);
        position->hi = static_cast<std::uint32_t>(samples >> 32);
        position->lo = static_cast<std::uint32_t>(samples);
        *stamp = {0, 0};
        return ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE getChannelInfo(ASIOChannelInfo* info) override {
        info->type = type;
        std::strcpy(info->name, info->isInput ? "fake in" : "fake out");
        return failing == "getChannelInfo" ? failure : ASE_OK;
    }
    ASIOError STDMETHODCALLTYPE createBuffers(ASIOBufferInfo* infos, std::int32_t count,
                                              std::int32_t size,
                                              ASIOCallbacks* callbacks) override {
        if (failing == "createBuffers") {
            return failure;
        }
        const std::size_t bytes = static_cast<std::size_t>(size) * 4;
        m_storage.assign(static_cast<std::size_t>(count) * 2, std::vector<unsigned char>(bytes));
        m_infos.assign(infos, infos + count);
        for (std::int32_t i = 0; i < count; ++i) {
            for (int h = 0; h < 2; ++h) {
                infos[i].buffers[h] = m_storage[static_cast<std::size_t>(i * 2 + h)].data();
                m_infos[static_cast<std::size_t>(i)].buffers[h] = infos[i].buffers[h];
            }
        }
        m_bytes = static_cast<std::size_t>(size) * SampleFormatOf(type).bytes;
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
    void Loop() {
        int index = 0;
        while (m_running) {
            m_callbacks->bufferSwitch(index, ASIOTrue);
            ++m_switches;
            // Channel c's output feeds channel c's input.
            for (const ASIOBufferInfo& out : m_infos) {
                if (out.isInput) {
                    continue;
                }
                for (const ASIOBufferInfo& in : m_infos) {
                    if (in.isInput && in.channelNum == out.channelNum) {
                        std::memcpy(in.buffers[index], out.buffers[index], m_bytes);
                    }
                }
            }
            index = 1 - index;
            Sleep(1);
        }
    }
    void StopThread() {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    ULONG m_refs = 1;
    std::vector<std::vector<unsigned char>> m_storage;
    std::vector<ASIOBufferInfo> m_infos;
    std::size_t m_bytes = 0;
    ASIOCallbacks* m_callbacks = nullptr;
    std::atomic<bool> m_running{false};
    std::atomic<std::uint64_t> m_switches{0};
    std::thread m_thread;
};

struct RefusalCase {
    const char* label;
    const char* call;
    ASIOError failure;
    ASIOSampleType type;
    const char* message;
    bool buffersMade; // disposeBuffers must follow
};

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
    EXPECT_FALSE(RunStream(session, plan, result));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.message, err);
    EXPECT_EQ(c.buffersMade ? 1 : 0, fake.disposeCalls);
}

INSTANTIATE_TEST_SUITE_P(Calls, RunRefusal, testing::ValuesIn(kRefusals), kv::test::ByLabel());

class DigitalLoop : public testing::TestWithParam<ASIOSampleType> {};

TEST_P(DigitalLoop, HostBookkeepingGivesAGaplessRampAtTheLoopsLatency) {
    FakeDriver fake;
    fake.loops = true;
    fake.type = GetParam();
    fake.AddRef();
    DriverSession session;
    session.Attach("Fake", kv::ComPtr<IASIO>::Adopt(&fake));

    StreamPlan plan;
    plan.outputs = 2;
    plan.inputs = 2;
    plan.signal = OutputSignal::Ramp;
    plan.seconds = 0.3;
    plan.paired = true;
    StreamResult result;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(RunStream(session, plan, result)) << testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, fake.disposeCalls);
    ASSERT_GE(result.capturedFrames, 25u * kBuffer);

    for (int c = 0; c < 2; ++c) {
        const RampAnalysis ramp =
            AnalyseRamp(result.inputFormats[static_cast<std::size_t>(c)],
                        result.captured[static_cast<std::size_t>(c)].data(), result.capturedFrames,
                        c, result.rampBits[static_cast<std::size_t>(c)]);
        ASSERT_TRUE(ramp.found) << "channel " << c;
        EXPECT_TRUE(ramp.Gapless()) << "channel " << c << " first fault " << ramp.firstFaultFrame;
        // Written at switch k, read back at switch k + 2.
        EXPECT_EQ(2 * kBuffer, ramp.latencyFrames) << "channel " << c;
    }
    const SwitchAnalysis switches = AnalyseSwitches(result.switches, kBuffer, 48000.0);
    EXPECT_EQ(0u, switches.indexOutOfTurn);
    EXPECT_EQ(0u, switches.missed);
    EXPECT_EQ(0u, switches.positionStalled);
    EXPECT_TRUE(result.cpu.measured);
    EXPECT_EQ(1u, result.cpu.threadsSeen);
}

INSTANTIATE_TEST_SUITE_P(Types, DigitalLoop,
                         testing::Values(ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB),
                         [](const testing::TestParamInfo<ASIOSampleType>& param) {
                             // "ASIOSTInt24LSB" -> "Int24LSB"
                             return std::string(SampleTypeName(param.param)).substr(6);
                         });

} // namespace
