#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/retry.h"
#include "tests/support/scripted_host.h"
#include "log/debug_log.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"
#include "tools/kvhost/ramp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kv::vad::Call;
using kv::vad::Flow;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a test makes the scripted host do inside bufferSwitch, beyond the
// ramp it renders: ask the position, block, stop or dispose from there.
struct SwitchScript {
    KorvanASIO2* driver = nullptr;
    std::atomic<int> blockMs{0};
    // Blocks once, in the next switch, for this long; `blockingOnce` while it does.
    std::atomic<int> blockOnceMs{0};
    std::atomic<bool> blockingOnce{false};
    // A host that stops from inside the callback; the answer it got.
    std::atomic<bool> stopInSwitch{false};
    std::atomic<int> stopAnswer{1};
    std::atomic<long long> stopMs{-1};
    // A host that tears its buffers down from inside the callback.
    std::atomic<bool> disposeInSwitch{false};
    std::atomic<long long> disposeMs{-1};
    // Written on the streaming thread, read once it has ended.
    std::vector<double> positions;

    void Switch() {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        driver->getSamplePosition(&position, &stamp);
        positions.push_back(static_cast<double>(position.hi) * 4294967296.0 + position.lo);
        if (disposeInSwitch.exchange(false)) {
            const auto begin = Clock::now();
            driver->disposeBuffers();
            disposeMs = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
        }
        if (stopInSwitch.exchange(false)) {
            const auto begin = Clock::now();
            stopAnswer = driver->stop();
            stopMs = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
        }
        if (const int ms = blockMs.load()) {
            Sleep(static_cast<DWORD>(ms));
        }
        if (const int ms = blockOnceMs.exchange(0)) {
            blockingOnce = true;
            Sleep(static_cast<DWORD>(ms));
            blockingOnce = false;
        }
    }
};

// The halves the host was handed, in the order it got them.
std::vector<std::int32_t> SwitchHalves(const kv::test::ScriptedHost& host) {
    std::vector<std::int32_t> halves;
    for (const kv::test::CallbackRecord& record :
         host.Records(kv::test::HostCallback::BufferSwitch)) {
        halves.push_back(record.a);
    }
    return halves;
}

// A format `bits` wide, for the ramp as a device of that width holds it.
SampleFormat Bits(int bits) {
    SampleFormat format;
    format.bits = bits;
    format.bytes = (bits + 7) / 8;
    return format;
}

using kv::test::WaitFor;

// Samples of one channel of the recorded render stream, as the host wrote
// them (the container's upper valid bits).
std::vector<std::uint32_t> RenderedChannel(const kv::vad::Recording& recording, int channel) {
    const WAVEFORMATEX& f = recording.format.Format;
    const std::size_t container = f.wBitsPerSample / 8;
    const int shift =
        static_cast<int>(f.wBitsPerSample - recording.format.Samples.wValidBitsPerSample);
    std::vector<std::uint32_t> out;
    if (f.nBlockAlign == 0) {
        return out;
    }
    for (std::size_t at = 0; at + f.nBlockAlign <= recording.bytes.size(); at += f.nBlockAlign) {
        std::uint32_t v = 0;
        std::memcpy(&v, recording.bytes.data() + at + channel * container, container);
        out.push_back(v >> shift);
    }
    return out;
}

// Where a ramp of `expected(i)` starts after leading silence, and how far it
// runs unbroken; a gap or a repeat ends the run.
struct RampRun {
    std::size_t start = 0;
    std::size_t length = 0;
};
template <typename Expected>
RampRun FindRamp(const std::vector<std::uint32_t>& samples, Expected expected) {
    RampRun run;
    while (run.start < samples.size() && samples[run.start] == 0) {
        ++run.start;
    }
    while (run.start + run.length < samples.size() &&
           samples[run.start + run.length] == expected(run.length)) {
        ++run.length;
    }
    return run;
}

class Streaming : public testing::Test {
protected:
    Streaming() { NewHost(); }
    void TearDown() override {
        ReleaseDriver();
        EXPECT_EQ(0, m_system->LiveObjects());
    }

    // A fresh host, for a driver opened afterwards. It answers no
    // asioMessage selector.
    void NewHost() {
        m_host.reset();
        m_script = std::make_unique<SwitchScript>();
        m_host = std::make_unique<kv::test::ScriptedHost>(false);
        m_host->onSwitch = [script = m_script.get()](std::int32_t) { script->Switch(); };
    }

    // A driver on the virtual device, initialised, with buffers for
    // `outputs` and `inputs` channels.
    KorvanASIO2* MakeDriver() {
        auto* driver = kv::test::MakeDriver(m_source);
        return driver;
    }
    void Open(int outputs = 2, int inputs = 2) {
        m_driver = MakeDriver();
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        CreateHostBuffers(outputs, inputs);
    }
    // The host's buffers on m_driver, inited already.
    void CreateHostBuffers(int outputs, int inputs) {
        m_script->driver = m_driver;
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        m_bufferSize = preferred;
        m_buffers.clear();
        for (int c = 0; c < outputs; ++c) {
            m_buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (int c = 0; c < inputs; ++c) {
            m_buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        const auto count = static_cast<std::int32_t>(m_buffers.size());
        ASSERT_EQ(ASE_OK,
                  m_driver->createBuffers(m_buffers.data(), count, preferred, m_host->Callbacks()));
        m_outputBytes = SampleBytes(ASIOFalse);
        m_inputBytes = SampleBytes(ASIOTrue);
        m_host->UseBuffers(*m_driver, m_buffers.data(), count, preferred);
        m_host->CaptureInputs(1u << 20);
        m_script->positions.reserve(4096);
    }

    // When the last bufferSwitch began, in steady_clock ticks.
    long long LastSwitchEntry() const {
        const auto switches = m_host->Records(kv::test::HostCallback::BufferSwitch);
        return switches.empty() ? 0 : switches.back().time.time_since_epoch().count();
    }

    int SampleBytes(ASIOBool input) {
        ASIOChannelInfo info{};
        info.isInput = input;
        if (m_driver->getChannelInfo(&info) != ASE_OK) {
            return 0;
        }
        switch (info.type) {
        case ASIOSTInt16LSB:
            return 2;
        case ASIOSTInt24LSB:
            return 3;
        default:
            return 4;
        }
    }

    void RunSwitches(int count) {
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= count; }, milliseconds(10000)))
            << m_host->Switches() << " switches";
        StopAndJoin();
    }

    // For checks of the audio itself: a machine that once ran a thread late
    // costs a gap the driver counted, which says nothing about what is
    // checked. Once more, then it counts. `afterOpen` runs before each start.
    template <typename AfterOpen>
    void OpenAndRunWhole(int outputs, int inputs, int count, AfterOpen afterOpen) {
        kv::test::Retry(
            kv::test::CurrentTestName().c_str(), 2,
            [&](int attempt) {
                if (attempt != 0) {
                    ReleaseDriver();
                    NewHost();
                    m_system->ClearRecording();
                }
                Open(outputs, inputs);
                afterOpen();
                RunSwitches(count);
            },
            [&] { return kv::test::GapsCounted(m_driver->Snapshot().gaps); });
    }
    void OpenAndRunWhole(int outputs, int inputs, int count) {
        OpenAndRunWhole(outputs, inputs, count, [] {});
    }

    // stop, then disposeBuffers, which waits for the thread; it must have
    // ended well within the driver's own bound.
    void StopAndJoin(milliseconds limit = milliseconds(1000)) {
        const auto begin = Clock::now();
        EXPECT_EQ(ASE_OK, m_driver->stop());
        EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
        EXPECT_LT(Clock::now() - begin, limit);
    }

    void ReleaseDriver() {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
            m_driver = nullptr;
        }
    }

    kv::test::RegistrySandbox m_sandbox;
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system =
        std::make_unique<kv::vad::VirtualAudioSystem>();
    kv::vad::VirtualEndpointSource m_source{*m_system};
    std::unique_ptr<SwitchScript> m_script;
    std::unique_ptr<kv::test::ScriptedHost> m_host;
    std::vector<ASIOBufferInfo> m_buffers;
    std::int32_t m_bufferSize = 0;
    int m_outputBytes = 0;
    int m_inputBytes = 0;
    KorvanASIO2* m_driver = nullptr;
};

TEST_F(Streaming, SwitchesAlternateAndThePositionAdvancesByOneBufferEach) {
    OpenAndRunWhole(2, 2, 12);
    const double size = m_bufferSize;
    const std::vector<std::int32_t> halves = SwitchHalves(*m_host);
    ASSERT_GE(halves.size(), 12u);
    for (std::size_t k = 0; k < halves.size(); ++k) {
        // Priming gives 0 then 1 before any audio flows; then the halves
        // alternate from 0 again.
        EXPECT_EQ(static_cast<std::int32_t>(k % 2), halves[k]) << "switch " << k;
        EXPECT_EQ(size * static_cast<double>(k), m_script->positions[k]) << "switch " << k;
    }
    ASIOSamples position{7, 7};
    ASIOTimeStamp stamp{};
    // Buffers are gone, so the host is told nothing is present; a new set
    // reports the position the ended thread left: zero.
    EXPECT_EQ(ASE_NotPresent, m_driver->getSamplePosition(&position, &stamp));
    ASSERT_EQ(ASE_OK,
              m_driver->createBuffers(m_buffers.data(), static_cast<std::int32_t>(m_buffers.size()),
                                      m_bufferSize, m_host->Callbacks()));
    EXPECT_EQ(ASE_OK, m_driver->getSamplePosition(&position, &stamp));
    EXPECT_EQ(0u, position.lo);
    EXPECT_EQ(0u, position.hi);
}

struct WidthCase {
    const char* label;
    std::vector<kv::vad::SampleWidth> widths;
    WORD validBits;
};

class RenderWidth : public Streaming, public testing::WithParamInterface<WidthCase> {};

TEST_P(RenderWidth, ARampArrivesAtTheDeviceBitExactAndGapless) {
    kv::vad::EndpointConfig render = m_system->Endpoint(Flow::Render);
    render.widths = GetParam().widths;
    m_system->SetEndpoint(Flow::Render, render);
    OpenAndRunWhole(2, 0, 40);

    const kv::vad::Recording recording = m_system->RecordedRender();
    ASSERT_EQ(GetParam().validBits, recording.format.Samples.wValidBitsPerSample);
    const SampleFormat device = Bits(GetParam().validBits);
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<std::uint32_t> samples = RenderedChannel(recording, channel);
        const RampRun run =
            FindRamp(samples, [&](std::size_t i) { return RampValue(channel, i, device); });
        // The first device period carries the host's first half: no silence
        // before it, nothing lost or repeated after it.
        EXPECT_EQ(0u, run.start) << "channel " << channel;
        EXPECT_EQ(samples.size(), run.length) << "channel " << channel;
        EXPECT_GE(run.length, static_cast<std::size_t>(m_bufferSize) * 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, RenderWidth,
                         testing::Values(WidthCase{"Bits16", {{16, 16}}, 16},
                                         WidthCase{"Bits24In32", {{24, 32}}, 24},
                                         WidthCase{"Both", {{16, 16}, {24, 32}}, 24}),
                         kv::test::ByLabel());

// The capture endpoint hears the host's ramp of its own, frame by frame from
// its start, with no render stream behind it.
void CaptureTheRamp(kv::vad::VirtualAudioSystem& system) {
    system.SetCaptureSource(
        kv::vad::CaptureSource::Generator,
        [](BYTE* data, UINT32 frames, const kv::vad::StreamFormat& format, UINT64 firstFrame) {
            const std::size_t bytes = format.containerBits / 8;
            const int shift = format.containerBits - format.validBits;
            const SampleFormat ramp = Bits(format.validBits);
            for (UINT32 f = 0; f < frames; ++f) {
                for (WORD c = 0; c < format.channels; ++c) {
                    const std::uint32_t v = RampValue(c, firstFrame + f, ramp) << shift;
                    std::memcpy(data + (f * format.channels + c) * bytes, &v, bytes);
                }
            }
        });
}

TEST_F(Streaming, ACapturedRampArrivesInTheHostsBuffersBitExactAndGapless) {
    CaptureTheRamp(*m_system);
    OpenAndRunWhole(2, 2, 40);

    const SampleFormat input = Bits(8 * m_inputBytes);
    const std::vector<std::uint32_t>& captured = m_host->Captured(0);
    // The first frame heard: capture starts before render, and what it
    // sampled before render played anything belongs to the host's priming
    // halves, at most a packet of it.
    std::size_t heard = 0;
    while (heard < captured.size() && captured[heard] == 0) {
        ++heard;
    }
    ASSERT_LT(heard, captured.size());
    const std::uint32_t firstFrame = RampFrameOf(0, captured[heard], input);
    EXPECT_LE(firstFrame, static_cast<std::uint32_t>(m_bufferSize));
    const RampRun run =
        FindRamp(captured, [&](std::size_t i) { return RampValue(0, firstFrame + i, input); });
    // Leading silence: the two priming halves and the round trip's margin.
    // From there every frame the device delivered reaches the host once, in
    // order.
    EXPECT_LE(run.start, static_cast<std::size_t>(m_bufferSize) * 4);
    EXPECT_EQ(captured.size() - run.start, run.length);
    EXPECT_GE(run.length, static_cast<std::size_t>(m_bufferSize) * 30);
}

// Buffers for inputs only: capture keeps time on its own, with the same
// alternation and position as when render does, and captured audio in every
// half from the first one that can hold it.
TEST_F(Streaming, InputOnlyBuffersAlternateAdvanceByOneBufferAndCarryTheCapture) {
    CaptureTheRamp(*m_system);
    OpenAndRunWhole(0, 2, 40);
    EXPECT_EQ(0u, m_system->CallCount(Call::RenderGetBuffer));
    const double size = m_bufferSize;
    const std::vector<std::int32_t> halves = SwitchHalves(*m_host);
    ASSERT_GE(halves.size(), 40u);
    for (std::size_t k = 0; k < halves.size(); ++k) {
        EXPECT_EQ(static_cast<std::int32_t>(k % 2), halves[k]) << "switch " << k;
        EXPECT_EQ(size * static_cast<double>(k), m_script->positions[k]) << "switch " << k;
    }
    const SampleFormat input = Bits(8 * m_inputBytes);
    const std::vector<std::uint32_t>& captured = m_host->Captured(0);
    const RampRun run = FindRamp(captured, [&](std::size_t i) { return RampValue(0, i, input); });
    // Silence only before the first frame is due: the two priming halves and
    // the input latency.
    EXPECT_LE(run.start, static_cast<std::size_t>(m_bufferSize) * 4);
    EXPECT_EQ(captured.size() - run.start, run.length);
    EXPECT_GE(run.length, static_cast<std::size_t>(m_bufferSize) * 30);
}

struct RoundTripCase {
    const char* label;
    // How long render's Start is held up after capture's has started, in
    // periods: a thread preempted between the two, on a busy machine.
    double renderStartDelayPeriods;
};

class RoundTrip : public Streaming, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, TheLoopbackRoundTripIsWhatTheLatenciesReport) {
    // One width both ways, so that the cable carries the host's values
    // unchanged and the first one found dates the round trip exactly.
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        kv::vad::EndpointConfig endpoint = m_system->Endpoint(flow);
        endpoint.widths = {{16, 16}};
        m_system->SetEndpoint(flow, endpoint);
    }
    std::int32_t input = 0, output = 0;
    OpenAndRunWhole(2, 2, 30, [&] {
        ASSERT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
        const auto delayMs =
            static_cast<DWORD>(GetParam().renderStartDelayPeriods * m_bufferSize * 1000 / 48000);
        m_system->SetCallHook([delayMs](Call call, Flow flow) {
            if (call == Call::Start && flow == Flow::Render && delayMs != 0) {
                Sleep(delayMs);
            }
        });
    });
    m_system->SetCallHook(nullptr);

    // The host wrote frame n at host slot n and read slot m as captured[m].
    const std::uint32_t first = RampValue(0, 0, Bits(16));
    const std::vector<std::uint32_t>& captured = m_host->Captured(0);
    std::size_t slot = 0;
    while (slot < captured.size() && captured[slot] != first) {
        ++slot;
    }
    ASSERT_LT(slot, captured.size()) << "the ramp never came back";
    const auto measured = static_cast<std::int32_t>(slot);
    EXPECT_NEAR(input + output, measured, m_bufferSize)
        << "reported " << input << " in + " << output << " out, measured " << measured;
}

INSTANTIATE_TEST_SUITE_P(Starts, RoundTrip,
                         testing::Values(RoundTripCase{"Together", 0},
                                         RoundTripCase{"RenderHeldUp", 3.5}),
                         kv::test::ByLabel());

// The safety offset is read at start: a change while streaming is what
// the next start runs, and getLatencies answers what runs now.
TEST_F(Streaming, ASafetyOffsetChangedWhileStreamingCountsFromTheNextStart) {
    Open(2, 2);
    std::int32_t input = 0, output = 0;
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(10000)));
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&input, &output));
    ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, 1));
    std::int32_t inputAfter = 0, outputAfter = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputAfter, &outputAfter));
    EXPECT_EQ(output, outputAfter);
    ASSERT_EQ(ASE_OK, m_driver->stop());
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputAfter, &outputAfter));
    EXPECT_EQ(output + m_bufferSize, outputAfter);
}

TEST_F(Streaming, StartTwiceRunsOneThreadAndStopStartStopEndsEveryThread) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    EXPECT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    // Within one period: the second start waits for the first thread.
    EXPECT_EQ(ASE_OK, m_driver->stop());
    EXPECT_EQ(ASE_OK, m_driver->start());
    EXPECT_EQ(ASE_OK, m_driver->stop());
    EXPECT_EQ(ASE_OK, m_driver->start());
    const int before = m_host->Switches();
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= before + 4; }, milliseconds(5000)));
    StopAndJoin();
    const int after = m_host->Switches();
    Sleep(50);
    EXPECT_EQ(after, m_host->Switches()) << "a thread outlived stop";
    EXPECT_EQ(ASE_OK, m_driver->stop());
}

TEST_F(Streaming, ReleaseWhileRunningEndsTheThreadFirst) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    const auto begin = Clock::now();
    ReleaseDriver();
    EXPECT_LT(Clock::now() - begin, milliseconds(1000));
    const int after = m_host->Switches();
    Sleep(50);
    EXPECT_EQ(after, m_host->Switches());
}

TEST_F(Streaming, AHostThatBlocksInBufferSwitchIsWaitedFor) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    m_script->blockMs = 200;
    ASSERT_TRUE(WaitFor([&] { return m_host->InSwitch(); }, milliseconds(5000)));
    // disposeBuffers must not return while the host is still inside its
    // callback with the buffers.
    EXPECT_EQ(ASE_OK, m_driver->stop());
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    EXPECT_FALSE(m_host->InSwitch());
}

// Past its bound stop cannot promise that no callback follows, so it does
// not answer that streaming stopped; the thread ends as soon as the host
// returns, and the next start runs.
TEST_F(Streaming, StopWhileTheHostBlocksPastTheBoundAnswersAnError) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    m_script->blockOnceMs = 6000;
    ASSERT_TRUE(WaitFor([&] { return m_script->blockingOnce.load(); }, milliseconds(5000)));
    const auto begin = Clock::now();
    EXPECT_EQ(ASE_HWMalfunction, m_driver->stop());
    EXPECT_LT(Clock::now() - begin, milliseconds(5800));
    EXPECT_TRUE(m_script->blockingOnce.load()) << "stop answered after the host returned";
    char message[128] = {};
    m_driver->getErrorMessage(message);
    EXPECT_NE(nullptr, std::strstr(message, "streaming thread did not end")) << message;

    ASSERT_TRUE(WaitFor([&] { return !m_host->InSwitch(); }, milliseconds(5000)));
    const int after = m_host->Switches();
    Sleep(200);
    EXPECT_EQ(after, m_host->Switches()) << "a switch came after the blocked one";
    EXPECT_EQ(ASE_OK, m_driver->stop());
    RunSwitches(after + 6);
}

TEST_F(Streaming, StopFromInsideBufferSwitchAnswersOkAndNoSwitchFollows) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    m_script->stopInSwitch = true;
    ASSERT_TRUE(WaitFor([&] { return m_script->stopMs.load() >= 0; }, milliseconds(5000)));
    EXPECT_EQ(ASE_OK, m_script->stopAnswer.load());
    EXPECT_LT(m_script->stopMs.load(), 500);
    ASSERT_TRUE(WaitFor([&] { return !m_host->InSwitch(); }, milliseconds(5000)));
    const int after = m_host->Switches();
    Sleep(100);
    EXPECT_EQ(after, m_host->Switches());
    StopAndJoin();
}

bool EveryHeapValid() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapValidate(heaps[i], 0, nullptr)) {
            return false;
        }
    }
    return true;
}

// Some hosts count a packed 24-bit sample as four bytes and fill that much
// of every half: they may hear wrong audio, but must not corrupt the heap
// the driver and host share.
TEST_F(Streaming, AHostWritingFourBytesPerPacked24BitSampleStaysInItsHalves) {
    Open();
    ASSERT_EQ(3, m_outputBytes) << "the device's default render width is 24 bits";
    ASSERT_TRUE(EveryHeapValid());
    for (const ASIOBufferInfo& info : m_buffers) {
        if (info.isInput) {
            continue;
        }
        for (void* half : info.buffers) {
            std::memset(half, 0x5A, static_cast<std::size_t>(m_bufferSize) * 4);
        }
    }
    EXPECT_TRUE(EveryHeapValid());
    RunSwitches(4);
    EXPECT_TRUE(EveryHeapValid());
}

TEST_F(Streaming, NoBufferSwitchBeginsAfterStopReturns) {
    Open();
    // A host that spends a while in each callback widens the window in
    // which a switch has passed the started test but not yet reached it.
    m_script->blockMs = 1;
    for (int round = 0; round < 20; ++round) {
        const int before = m_host->Switches();
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= before + 2 + round % 3; },
                            milliseconds(5000)));
        const auto spinUntil = Clock::now() + std::chrono::microseconds(137 * round);
        while (Clock::now() < spinUntil) {
        }
        ASSERT_EQ(ASE_OK, m_driver->stop());
        const long long returned = Clock::now().time_since_epoch().count();
        EXPECT_FALSE(m_host->InSwitch()) << "round " << round;
        Sleep(30);
        EXPECT_LT(LastSwitchEntry(), returned) << "round " << round;
    }
    StopAndJoin();
}

TEST_F(Streaming, DisposeBuffersFromInsideBufferSwitchDoesNotWaitForItself) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    m_script->disposeInSwitch = true;
    ASSERT_TRUE(WaitFor([&] { return m_script->disposeMs.load() >= 0; }, milliseconds(10000)));
    EXPECT_LT(m_script->disposeMs.load(), 500);
    // The thread sees the cleared flag once the callback returns.
    const int after = m_host->Switches();
    Sleep(100);
    EXPECT_LE(m_host->Switches(), after + 1);
}

enum class DeviceFault { StopsSignalling, Invalidated };
struct FaultCase {
    const char* label;
    DeviceFault fault;
    Flow flow;
};

class DeviceFaults : public Streaming, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaults, TheThreadEndsPromptlyWhenTheDeviceGoesWrong) {
    Open();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= 4; }, milliseconds(5000)));
    if (GetParam().fault == DeviceFault::StopsSignalling) {
        m_system->SetSignalling(GetParam().flow, false);
    } else {
        m_system->Invalidate(GetParam().flow);
    }
    // Render is the clock: while it is silent the thread waits for it (and
    // for stop). A silent capture stream drops out after a few periods and
    // render goes on: the host is still called every period. A device gone
    // (invalidated) ends the thread, whichever direction it was.
    const int before = m_host->Switches();
    Sleep(400);
    if (GetParam().flow == Flow::Capture && GetParam().fault == DeviceFault::StopsSignalling) {
        EXPECT_GE(m_host->Switches() - before, 10);
    } else {
        EXPECT_LE(m_host->Switches() - before, 2);
    }
    StopAndJoin();
    ReleaseDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFaults,
    testing::Values(FaultCase{"RenderStopsSignalling", DeviceFault::StopsSignalling, Flow::Render},
                    FaultCase{"CaptureStopsSignalling", DeviceFault::StopsSignalling,
                              Flow::Capture},
                    FaultCase{"RenderInvalidated", DeviceFault::Invalidated, Flow::Render},
                    FaultCase{"CaptureInvalidated", DeviceFault::Invalidated, Flow::Capture}),
    kv::test::ByLabel());

struct SideCase {
    const char* label;
    Call call;
    Flow flow;
};

class MissingSide : public Streaming, public testing::WithParamInterface<SideCase> {};

TEST_P(MissingSide, TheOtherDirectionStillRuns) {
    Open();
    // The failed side gets no event in the wait set: waiting for it would
    // hold the thread for ever.
    m_system->FailFromNowOn(GetParam().call, E_FAIL, GetParam().flow);
    RunSwitches(10);
    const Flow other = GetParam().flow == Flow::Render ? Flow::Capture : Flow::Render;
    EXPECT_GT(m_system->CallCount(other == Flow::Render ? Call::RenderReleaseBuffer
                                                        : Call::CaptureReleaseBuffer),
              0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, MissingSide,
    testing::Values(SideCase{"CaptureService", Call::GetService, Flow::Capture},
                    SideCase{"CaptureEvent", Call::SetEventHandle, Flow::Capture},
                    SideCase{"RenderService", Call::GetService, Flow::Render},
                    SideCase{"RenderEvent", Call::SetEventHandle, Flow::Render}),
    kv::test::ByLabel());

// A device that refuses one ReleaseBuffer costs that buffer, not the
// direction: a buffer never given back would block every later one.
class ReleaseRefused : public Streaming, public testing::WithParamInterface<SideCase> {};

TEST_P(ReleaseRefused, OnceTheDirectionLivesOn) {
    Open();
    m_system->Fail(GetParam().call, E_FAIL, GetParam().flow, 5, 1);
    RunSwitches(40);
    const auto stats = m_system->ActiveStreamStats(GetParam().flow);
    ASSERT_TRUE(stats.has_value());
    // Some slack for a busy machine; a dead direction loses some 35 periods.
    if (GetParam().flow == Flow::Render) {
        EXPECT_LE(stats->underruns + stats->underrunSlots, 6u);
    } else {
        EXPECT_LE(stats->overruns, 6u);
    }
    EXPECT_GT(m_system->CallCount(GetParam().call), 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, ReleaseRefused,
    testing::Values(SideCase{"Render", Call::RenderReleaseBuffer, Flow::Render},
                    SideCase{"Capture", Call::CaptureReleaseBuffer, Flow::Capture}),
    kv::test::ByLabel());

// A start after which no period can ever come says so at once, instead of
// leaving the host waiting for callbacks.
struct StartCase {
    const char* label;
    Call call;
};

class StartFails : public Streaming, public testing::WithParamInterface<StartCase> {};

TEST_P(StartFails, AnswersAnErrorAndSaysWhy) {
    Open();
    m_system->FailFromNowOn(GetParam().call, E_FAIL);
    const auto begin = Clock::now();
    EXPECT_EQ(ASE_HWMalfunction, m_driver->start());
    EXPECT_LT(Clock::now() - begin, milliseconds(1000));
    char message[128] = {};
    m_driver->getErrorMessage(message);
    EXPECT_NE('\0', message[0]);
    const int switches = m_host->Switches();
    Sleep(100);
    EXPECT_EQ(switches, m_host->Switches());
    EXPECT_EQ(ASE_OK, m_driver->stop());
    m_system->ClearFaults();
    // Once the device does, the next start runs.
    RunSwitches(switches + 6);
}

INSTANTIATE_TEST_SUITE_P(Calls, StartFails,
                         testing::Values(StartCase{"Service", Call::GetService},
                                         StartCase{"Event", Call::SetEventHandle},
                                         StartCase{"ClientStart", Call::Start}),
                         kv::test::ByLabel());

// Two driver objects in one host: the second finds the endpoints taken and
// says so; once the first has let go, its next init opens them.
TEST_F(Streaming, ASecondObjectStreamsOnceTheFirstHasLetGo) {
    Open();
    KorvanASIO2* second = MakeDriver();
    ASSERT_EQ(ASIOTrue, second->init(nullptr));
    EXPECT_FALSE(second->Snapshot().hasOutputStream);
    char message[128] = {};
    second->getErrorMessage(message);
    EXPECT_NE('\0', message[0]);

    ReleaseDriver();
    NewHost();
    m_driver = second;
    ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    EXPECT_TRUE(m_driver->Snapshot().hasOutputStream);
    EXPECT_TRUE(m_driver->Snapshot().hasInputStream);
    m_driver->getErrorMessage(message);
    EXPECT_EQ('\0', message[0]);
    CreateHostBuffers(2, 2);
    RunSwitches(6);
}

TEST_F(Streaming, OutputOnlyBuffersNeedNoCaptureEvents) {
    Open(2, 0);
    RunSwitches(10);
    EXPECT_EQ(0u, m_system->CallCount(Call::CaptureGetBuffer));
}

// Buffers for no channel are refused, so no thread starts that would have
// nothing to run.
TEST_F(Streaming, BuffersWithoutChannelsAreRefusedAndNothingStarts) {
    m_driver = MakeDriver();
    ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    ASIOBufferInfo none{};
    EXPECT_EQ(ASE_InvalidParameter,
              m_driver->createBuffers(&none, 0, preferred, m_host->Callbacks()));
    EXPECT_EQ(ASE_NotPresent, m_driver->start());
    Sleep(50);
    EXPECT_EQ(0, m_host->Switches());
}

// Hosts list a driver that inits, so init still answers yes; what is
// missing is said in words, and start refuses.
struct MissingCase {
    const char* label;
    bool render;
    bool capture;
    const char* says; // none: nothing to say
};

class MissingStreams : public Streaming, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingStreams, InitSaysWhatIsMissing) {
    m_system->SetPresent(Flow::Render, GetParam().render);
    m_system->SetPresent(Flow::Capture, GetParam().capture);
    Open();
    char message[128] = {};
    m_driver->getErrorMessage(message);
    if (GetParam().says) {
        EXPECT_NE(nullptr, std::strstr(message, GetParam().says)) << message;
    } else {
        EXPECT_STREQ("", message);
    }
    if (!GetParam().render && !GetParam().capture) {
        EXPECT_EQ(ASE_NotPresent, m_driver->start());
    }
    EXPECT_EQ(ASE_OK, m_driver->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, MissingStreams,
    testing::Values(MissingCase{"Neither", false, false, "No audio device could be opened"},
                    MissingCase{"NoOutput", false, true, "The output device could not be opened"},
                    MissingCase{"NoInputIsNoError", true, false, nullptr}),
    kv::test::ByLabel());

TEST_F(Streaming, BothClientsAreStoppedWhenTheThreadEnds) {
    Open();
    RunSwitches(6);
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        const auto stats = m_system->ActiveStreamStats(flow);
        ASSERT_TRUE(stats.has_value());
        EXPECT_FALSE(stats->running);
    }
}

// The program runs alone (its cases stream in real time), so c:\temp is its
// own while it does.
TEST_F(Streaming, WithTheLogOnTheThreadsLinesReachTheFileWhole) {
    CreateDirectoryA("c:\\temp", nullptr);
    std::string name = kv::test::ProgramFileName();
    name.replace(name.rfind(".exe"), 4, ".log");
    const std::string path = "c:\\temp\\" + name;
    DeleteFileA(path.c_str());
    Open();
    CDebugLog::Init(1, 1);
    RunSwitches(8);
    CDebugLog::Init(0, 1);

    std::istringstream text(kv::test::ReadTextFile(path));
    DeleteFileA(path.c_str());
    const std::regex layout("(===============(Start|End) Loging================|"
                            "\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  \\S.*)?\r?");
    int threadLines = 0;
    for (std::string line; std::getline(text, line);) {
        EXPECT_TRUE(std::regex_match(line, layout)) << line;
        threadLines += line.find("KorvanASIO2::PlayThreadProc") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(threadLines, 3);
}

} // namespace
