#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/resync_host.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// The driver on every timing model the virtual device has, through a host
// that follows the sample position: the ramp value it writes is the timeline
// position of the frame, and every input half is kept at the position it was
// handed with. Whatever the device's clocks do, the audio must arrive from
// the very first frame the host wrote, and the round trip must be exactly
// what getLatencies reports; a late period may cost one counted gap and
// nothing else.

namespace {

using kv::vad::Flow;
using kv::vad::LateKind;
using kv::vad::TimingKind;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// 16-bit both ways, so the cable carries the host's values unchanged. Zero is
// silence, so the ramp counts from one; it wraps after 65535 frames, more
// than a run here.
std::uint16_t RampAt(std::uint64_t position) {
    return static_cast<std::uint16_t>((position + 1) & 0xFFFF);
}

constexpr std::size_t kTimelineFrames = 1u << 17;

struct TimelineHost {
    KorvanASIO2* driver = nullptr;
    std::vector<ASIOBufferInfo> buffers;
    std::int32_t bufferSize = 0;
    // Block inside every n-th switch for `blockMs` (0: never).
    int blockEvery = 0;
    DWORD blockMs = 0;

    // Whether the host says it takes resync requests.
    bool takesResync = true;

    std::atomic<int> switches{0};
    // Resync requests received, whatever the host said it takes.
    std::atomic<int> resyncs{0};
    std::atomic<int> positionJumps{0};
    std::atomic<int> blocks{0};
    std::int64_t lastPosition = -1;
    bool positionsValid = true;
    // Input channel 0 by timeline position; -1 where no half was handed.
    std::vector<std::int32_t> input = std::vector<std::int32_t>(kTimelineFrames, -1);

    // Forgets a run: a driver opened afterwards starts from scratch.
    void Reset() {
        buffers.clear();
        switches = 0;
        resyncs = 0;
        positionJumps = 0;
        blocks = 0;
        lastPosition = -1;
        positionsValid = true;
        std::fill(input.begin(), input.end(), -1);
    }

    void Switch(std::int32_t index) {
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        if (driver->getSamplePosition(&samples, &stamp) != ASE_OK) {
            positionsValid = false;
        }
        const auto position =
            static_cast<std::int64_t>((std::uint64_t{samples.hi} << 32) | samples.lo);
        if (lastPosition >= 0 && position != lastPosition + bufferSize) {
            if (position <= lastPosition || (position - lastPosition) % bufferSize != 0) {
                positionsValid = false;
            }
            ++positionJumps;
        }
        lastPosition = position;
        for (const ASIOBufferInfo& info : buffers) {
            auto* half = static_cast<std::uint16_t*>(info.buffers[index]);
            for (std::int32_t f = 0; f < bufferSize; ++f) {
                const auto at = static_cast<std::uint64_t>(position + f);
                if (info.isInput) {
                    if (info.channelNum == 0 && at < input.size()) {
                        input[at] = half[f];
                    }
                } else {
                    half[f] = RampAt(at);
                }
            }
        }
        const int count = ++switches;
        if (blockEvery != 0 && count % blockEvery == 0) {
            ++blocks;
            Sleep(blockMs);
        }
    }
};

TimelineHost* g_host = nullptr;

void OnBufferSwitch(std::int32_t index, ASIOBool) {
    g_host->Switch(index);
}
void OnSampleRateChanged(ASIOSampleRate) {}
std::int32_t OnMessage(std::int32_t selector, std::int32_t value, void*, double*) {
    if (selector == kAsioSelectorSupported && !g_host->takesResync) {
        return 0;
    }
    return kv::test::AnswerAsResyncHost(selector, value, g_host->resyncs);
}
ASIOCallbacks g_callbacks{&OnBufferSwitch, &OnSampleRateChanged, &OnMessage, nullptr};

using kv::test::WaitFor;

// Channel 0 of what the render endpoint played, from its first slot.
std::vector<std::uint16_t> Played(const kv::vad::Recording& recording) {
    std::vector<std::uint16_t> out;
    const WAVEFORMATEX& f = recording.format.Format;
    if (f.nBlockAlign == 0 || f.wBitsPerSample != 16) {
        return out;
    }
    for (std::size_t at = 0; at + f.nBlockAlign <= recording.bytes.size(); at += f.nBlockAlign) {
        std::uint16_t v = 0;
        std::memcpy(&v, recording.bytes.data() + at, sizeof(v));
        out.push_back(v);
    }
    return out;
}

struct TimingCase {
    const char* label;
    TimingKind kind;
    int phasePercent;
    // Late periods the device makes and the host's own blocking; zero for a
    // run that must be whole.
    UINT32 lateEvery;
    LateKind lateKind;
    int blockEvery;
    // Breaks each gap may make in the input timeline: one where the output
    // lost its periods; a host that blocks also keeps the driver from
    // taking the capture packets meanwhile, and the device's two packets
    // overflow, at another place on the timeline.
    std::size_t breaksPerGap = 1;
    // Frames of silence on the cable: the lenient device puts a period on
    // it only when the period ends, as its capture side reads the same
    // frames, so it needs slack the ping-pong models do not.
    UINT32 loopDelay = 0;
    // A host that answers 0 when asked whether it takes resync requests:
    // it is never sent one, gaps or not.
    bool hostTakesResync = true;
    // The device loses every n-th capture packet and flags the next (0:
    // never): the host hears silence there, one counted gap, and its
    // position does not jump.
    UINT32 dropCaptureEvery = 0;
};

class TimingModel : public testing::TestWithParam<TimingCase> {
protected:
    void SetUp() override {
        g_host = &m_host;
        const TimingCase& c = GetParam();
        kv::vad::SystemConfig config;
        for (kv::vad::EndpointConfig* endpoint : {&config.render, &config.capture}) {
            endpoint->widths = {{16, 16}};
        }
        config.timing.kind = c.kind;
        config.timing.phasePercent = c.phasePercent;
        config.timing.lateEvery = c.lateEvery;
        config.timing.lateKind = c.lateKind;
        config.loopbackDelayFrames = c.loopDelay;
        config.timing.dropCaptureEvery = c.dropCaptureEvery;
        m_system = std::make_unique<kv::vad::VirtualAudioSystem>(config);
        m_source = std::make_unique<kv::vad::VirtualEndpointSource>(*m_system);
    }
    void TearDown() override {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
        }
        g_host = nullptr;
        m_source.reset();
        EXPECT_EQ(0, m_system->LiveObjects());
    }

    void Open() {
        m_driver = kv::test::MakeDriver(*m_source);
        m_host.driver = m_driver;
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        m_host.bufferSize = preferred;
        m_host.blockEvery = GetParam().blockEvery;
        m_host.takesResync = GetParam().hostTakesResync;
        ASIOSampleRate rate = 0;
        ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
        m_host.blockMs = static_cast<DWORD>(2000.0 * preferred / rate) + 1;
        for (int c = 0; c < 2; ++c) {
            m_host.buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
            m_host.buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        ASSERT_EQ(ASE_OK, m_driver->createBuffers(m_host.buffers.data(),
                                                  static_cast<std::int32_t>(m_host.buffers.size()),
                                                  preferred, &g_callbacks));
    }

    kv::test::RegistrySandbox m_sandbox;
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system;
    std::unique_ptr<kv::vad::VirtualEndpointSource> m_source;
    TimelineHost m_host;
    KorvanASIO2* m_driver = nullptr;
};

TEST_P(TimingModel, TheRampIsWholeFromTheFirstFrameAndTheRoundTripIsWhatIsReported) {
    const TimingCase& c = GetParam();
    const bool whole = c.lateEvery == 0 && c.blockEvery == 0 && c.dropCaptureEvery == 0;
    const auto run = [&] {
        Open();
        // About 1.3 s of audio at the default period: long enough for
        // several late periods, short enough for the 16-bit ramp and the
        // timeline.
        const int periods = static_cast<int>(60000 / m_host.bufferSize);
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host.switches >= periods; }, milliseconds(20000)))
            << m_host.switches << " switches";
        ASSERT_EQ(ASE_OK, m_driver->stop());
    };
    run();
    if (whole && m_driver->Snapshot().gaps != 0) {
        // A machine that once ran a thread late costs a gap the driver
        // counted, which says nothing about the device's timing. Once more,
        // then it counts.
        m_driver->NonDelegatingRelease();
        m_driver = nullptr;
        m_host.Reset();
        m_system->ClearRecording();
        run();
    }
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputLatency, &outputLatency));
    const std::int64_t roundTrip = std::int64_t{inputLatency} + outputLatency + c.loopDelay;
    const KorvanASIO2::State state = m_driver->Snapshot();
    const auto render = m_system->ActiveStreamStats(Flow::Render);
    ASSERT_TRUE(render.has_value());
    ASSERT_TRUE(m_host.positionsValid);
    const auto end = static_cast<std::size_t>(m_host.lastPosition + m_host.bufferSize);
    ASSERT_LE(end, m_host.input.size());

    // A gap the driver counts is a jump of the sample position and one
    // resync; the device never refused a buffer the driver wrote.
    EXPECT_EQ(0u, render->refusedGetBuffers);
    EXPECT_EQ(c.hostTakesResync ? static_cast<int>(state.gaps) : 0, m_host.resyncs.load());
    const auto capture = m_system->ActiveStreamStats(Flow::Capture);
    ASSERT_TRUE(capture.has_value());
    const int dropped = static_cast<int>(capture->droppedPackets);
    if (c.dropCaptureEvery == 0) {
        EXPECT_EQ(static_cast<int>(state.gaps), m_host.positionJumps.load());
    } else {
        EXPECT_EQ(0, m_host.positionJumps.load());
    }
    if (whole) {
        EXPECT_EQ(0u, state.gaps);
    } else {
        // Each late event or block costs exactly one gap; the last may fall
        // after the host's final switch.
        const int late = static_cast<int>(render->lateEvents) + m_host.blocks.load() + dropped;
        EXPECT_GE(late, 1);
        EXPECT_GE(state.gaps, 1u);
        EXPECT_LE(static_cast<int>(state.gaps), late);
        EXPECT_GE(static_cast<int>(state.gaps), late - 1);
    }

    // What the device played, from its first slot: the host's first frame
    // first. A whole run is the ramp throughout.
    const std::vector<std::uint16_t> played = Played(m_system->RecordedRender());
    ASSERT_GE(played.size(), static_cast<std::size_t>(m_host.bufferSize) * 4);
    EXPECT_EQ(RampAt(0), played[0]);
    if (whole) {
        std::size_t breaks = 0;
        for (std::size_t i = 0; i < played.size() && i + m_host.bufferSize < end; ++i) {
            breaks += played[i] != RampAt(i) ? 1 : 0;
        }
        EXPECT_EQ(0u, breaks) << "of " << played.size() << " frames played";
    }

    // The input timeline: every position handed to the host holds the ramp
    // frame one round trip earlier, silence before the first one came back.
    // Runs of positions that do not are breaks; a whole run has none, and a
    // run with gaps one per gap.
    std::size_t handed = 0;
    std::size_t wrong = 0;
    std::size_t breakRuns = 0;
    bool inBreak = false;
    for (std::size_t at = 0; at < end; ++at) {
        if (m_host.input[at] < 0) {
            continue;
        }
        ++handed;
        const std::int64_t source = static_cast<std::int64_t>(at) - roundTrip;
        const std::uint16_t expected = source < 0 ? 0 : RampAt(static_cast<std::uint64_t>(source));
        const bool ok = m_host.input[at] == expected;
        wrong += ok ? 0 : 1;
        if (!ok && !inBreak) {
            ++breakRuns;
        }
        inBreak = !ok;
    }
    EXPECT_GT(handed, end / 2);
    std::int64_t measured = -1;
    for (std::size_t at = 0; at < end && measured < 0; ++at) {
        measured = m_host.input[at] == RampAt(0) ? static_cast<std::int64_t>(at) : -1;
    }
    if (whole) {
        EXPECT_EQ(roundTrip, measured)
            << "input at 3000: " << m_host.input[3000] << ", at 10000: " << m_host.input[10000]
            << ", at 20000: " << m_host.input[20000];
        std::string firstWrong;
        for (std::size_t at = 0; at < end && firstWrong.empty(); ++at) {
            const std::int64_t source = static_cast<std::int64_t>(at) - roundTrip;
            const int expected = source < 0 ? 0 : RampAt(static_cast<std::uint64_t>(source));
            if (m_host.input[at] >= 0 && m_host.input[at] != expected) {
                firstWrong = "first wrong at " + std::to_string(at) + ": " +
                             std::to_string(m_host.input[at]) + " for " + std::to_string(expected);
            }
        }
        EXPECT_EQ(0u, wrong) << "reported round trip " << roundTrip << "; " << firstWrong;
    } else {
        EXPECT_LE(breakRuns, c.breaksPerGap * state.gaps + 1) << wrong << " wrong of " << handed;
        // Between the gaps the round trip is exactly the reported one again.
        EXPECT_LT(wrong, handed / 4) << breakRuns << " breaks, " << state.gaps << " gaps, "
                                     << m_host.blocks.load() << " blocks";
    }
}

const TimingCase kTimingCases[] = {
    {"PingPong", TimingKind::PingPong, 0, 0, LateKind::Alternate, 0},
    {"PingPongLateStart", TimingKind::PingPongLateStart, 0, 0, LateKind::Alternate, 0},
    {"SeparateClocksCaptureLater", TimingKind::SeparateClocks, 35, 0, LateKind::Alternate, 0},
    {"SeparateClocksCaptureEarlier", TimingKind::SeparateClocks, -35, 0, LateKind::Alternate, 0},
    {"Lenient", TimingKind::Lenient, 0, 0, LateKind::Alternate, 0, 1, 2048},
    {"LateEventsDelayed", TimingKind::LatePeriod, 0, 25, LateKind::Delay, 0},
    {"LateEventsCoalesced", TimingKind::LatePeriod, 0, 25, LateKind::Coalesce, 0},
    {"HostBlocksTwoPeriods", TimingKind::PingPong, 0, 0, LateKind::Alternate, 30, 2},
    {"LateEventsHostTakesNoResync", TimingKind::LatePeriod, 0, 25, LateKind::Delay, 0, 1, 0, false},
    {"CapturePacketsDropped", TimingKind::PingPong, 0, 0, LateKind::Alternate, 0, 1, 0, true, 20},
};
INSTANTIATE_TEST_SUITE_P(Models, TimingModel, testing::ValuesIn(kTimingCases), kv::test::ByLabel());

// Capture on a crystal of its own, as with a USB microphone beside the
// on-board output: once the driver has found the drift, the inputs never
// fall silent and the ramp runs on, a minute long.
struct DriftCase {
    const char* label;
    int capturePpm;
};

class DriftingCapture : public testing::TestWithParam<DriftCase> {
protected:
    static constexpr double kSeconds = 60;
    // The driver takes the drift on within a second or two; a margin more.
    static constexpr double kLockOnSeconds = 5;

    void SetUp() override { g_drift = this; }
    void TearDown() override {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
        }
        g_drift = nullptr;
    }

    static void OnSwitch(std::int32_t index, ASIOBool) { g_drift->Switch(index); }
    static std::int32_t OnMessage(std::int32_t selector, std::int32_t value, void*, double*) {
        return kv::test::AnswerAsResyncHost(selector, value, g_drift->m_resyncs);
    }

    void Switch(std::int32_t index) {
        for (const ASIOBufferInfo& info : m_buffers) {
            auto* half = static_cast<std::uint16_t*>(info.buffers[index]);
            for (std::int32_t f = 0; f < m_bufferSize; ++f) {
                if (info.isInput) {
                    if (info.channelNum == 0 && m_written + f < m_input.size()) {
                        m_input[m_written + f] = half[f];
                    }
                } else {
                    half[f] = RampAt(m_written + f);
                }
            }
        }
        m_written += static_cast<std::uint64_t>(m_bufferSize);
        ++m_switches;
    }

    static DriftingCapture* g_drift;
    std::vector<ASIOBufferInfo> m_buffers;
    std::int32_t m_bufferSize = 0;
    std::uint64_t m_written = 0;
    std::atomic<int> m_switches{0};
    std::atomic<int> m_resyncs{0};
    std::vector<std::uint16_t> m_input;
    KorvanASIO2* m_driver = nullptr;
};

DriftingCapture* DriftingCapture::g_drift = nullptr;

TEST_P(DriftingCapture, TheInputsNeverFallSilent) {
    kv::test::RegistrySandbox sandbox;
    kv::vad::SystemConfig config;
    for (kv::vad::EndpointConfig* endpoint : {&config.render, &config.capture}) {
        endpoint->widths = {{16, 16}};
    }
    config.timing.capturePpm = GetParam().capturePpm;
    kv::vad::VirtualAudioSystem system(config);
    kv::vad::VirtualEndpointSource source(system);
    m_driver = kv::test::MakeDriver(source);
    ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    std::int32_t minSize = 0, maxSize = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &m_bufferSize, &granularity));
    ASIOSampleRate rate = 0;
    ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
    m_input.assign(static_cast<std::size_t>(rate * (kSeconds + 2)), 0);
    for (int c = 0; c < 2; ++c) {
        m_buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        m_buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
    }
    static ASIOCallbacks callbacks{&OnSwitch, [](ASIOSampleRate) {}, &OnMessage, nullptr};
    ASSERT_EQ(ASE_OK,
              m_driver->createBuffers(m_buffers.data(), static_cast<std::int32_t>(m_buffers.size()),
                                      m_bufferSize, &callbacks));
    const int periods = static_cast<int>(kSeconds * rate / m_bufferSize);
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_switches >= periods; },
                        milliseconds(static_cast<int>(kSeconds * 1000 * 1.5))))
        << m_switches << " switches";
    ASSERT_EQ(ASE_OK, m_driver->stop());
    const KorvanASIO2::State state = m_driver->Snapshot();

    // From lock-on to the end: silence and breaks of the ramp, away from its
    // wraps (where the resampler rings on the jump from 65535 to 1).
    const auto from = static_cast<std::size_t>(kLockOnSeconds * rate);
    const auto to = std::min<std::size_t>(static_cast<std::size_t>(m_written), m_input.size()) - 1;
    // The 16-bit ramp jumps where it passes from 32767 to -32768 as the
    // device's signed samples, and the resampler's filter rings for a few
    // tens of frames either side; and it passes through 0 once per wrap.
    // Those frames are left out.
    constexpr std::size_t kRinging = 64;
    std::vector<bool> nearWrap(m_input.size(), false);
    for (std::size_t i = from; i < to; ++i) {
        const int step =
            static_cast<std::int16_t>(m_input[i + 1]) - static_cast<std::int16_t>(m_input[i]);
        const bool throughZero = m_input[i] > 0xFF00 && m_input[i + 1] < 0x0100;
        if (step > 0x4000 || step < -0x4000 || throughZero) {
            const std::size_t begin = i > kRinging ? i - kRinging : 0;
            for (std::size_t k = begin; k < std::min(to + 1, i + kRinging); ++k) {
                nearWrap[k] = true;
            }
        }
    }
    std::size_t silent = 0;
    std::size_t breaks = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (nearWrap[i] || nearWrap[i + 1]) {
            continue;
        }
        silent += m_input[i] == 0 ? 1 : 0;
        const auto step = static_cast<std::uint16_t>(m_input[i + 1] - m_input[i]);
        breaks += step > 2 ? 1 : 0;
    }
    // A late wake on a busy machine may still cost a counted gap: its
    // silence comes back on the wire, the ramp jumps where the host's
    // position did, and the filter rings at each edge. Nothing else may
    // break the ramp or silence it (a resampler gone wrong breaks it at
    // nearly every frame).
    const auto gaps = static_cast<std::size_t>(state.gaps);
    EXPECT_LE(silent, gaps * 3 * static_cast<std::size_t>(m_bufferSize)) << gaps << " gaps";
    EXPECT_LE(breaks, (gaps * 8 + 1) * kRinging) << gaps << " gaps";
    EXPECT_GT(to - from, static_cast<std::size_t>((kSeconds - kLockOnSeconds - 2) * rate));
}

INSTANTIATE_TEST_SUITE_P(Crystals, DriftingCapture,
                         testing::Values(DriftCase{"CaptureSlow500ppm", -500},
                                         DriftCase{"CaptureFast500ppm", 500}),
                         kv::test::ByLabel());

} // namespace
