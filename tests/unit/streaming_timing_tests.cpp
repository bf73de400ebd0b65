#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/scripted_host.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"
#include "tools/kvhost/ramp.h"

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

// 16-bit both ways, so the cable carries the host's values unchanged. The
// host follows the sample position: the ramp frame it writes is the timeline
// position of the frame. Channel 0's ramp comes round after 65536 frames,
// more than a run here.
const SampleFormat k16 = SampleFormatOf(ASIOSTInt16LSB);

std::uint16_t RampAt(std::uint64_t position) {
    return static_cast<std::uint16_t>(RampValue(0, position, k16));
}

constexpr std::size_t kTimelineFrames = 1u << 17;

// What the host saw of the position, switch after switch, and input channel
// 0 by timeline position (-1 where no half was handed).
struct Timeline {
    bool positionsValid = true;
    int positionJumps = 0;
    std::int64_t lastPosition = -1;
    std::vector<std::int32_t> input = std::vector<std::int32_t>(kTimelineFrames, -1);

    Timeline(const kv::test::ScriptedHost& host, std::int32_t bufferSize) {
        const std::vector<std::int64_t>& positions = host.Positions();
        const std::vector<std::uint32_t>& captured = host.Captured(0);
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const std::int64_t position = positions[k];
            if (position < 0) {
                positionsValid = false;
            }
            if (lastPosition >= 0 && position != lastPosition + bufferSize) {
                if (position <= lastPosition || (position - lastPosition) % bufferSize != 0) {
                    positionsValid = false;
                }
                ++positionJumps;
            }
            lastPosition = position;
            for (std::int32_t f = 0; f < bufferSize && position >= 0; ++f) {
                const auto at = static_cast<std::size_t>(position + f);
                const std::size_t kept =
                    k * static_cast<std::size_t>(bufferSize) + static_cast<std::size_t>(f);
                if (at < input.size() && kept < captured.size()) {
                    input[at] = static_cast<std::int32_t>(captured[kept]);
                }
            }
        }
    }
};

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
        m_host.reset();
        m_source.reset();
        EXPECT_EQ(0, m_system->LiveObjects());
    }

    // A driver and a fresh host: a run from scratch. The host says it takes
    // resync requests, or none, and blocks inside every n-th switch for two
    // periods when the case says so.
    void Open() {
        m_host.reset();
        m_host = std::make_unique<kv::test::ScriptedHost>(false);
        m_host->Supports(kAsioResyncRequest, GetParam().hostTakesResync);
        m_blocks = 0;
        m_driver = kv::test::MakeDriver(*m_source);
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        m_bufferSize = preferred;
        ASIOSampleRate rate = 0;
        ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
        const int blockEvery = GetParam().blockEvery;
        const auto blockMs = static_cast<DWORD>(2000.0 * preferred / rate) + 1;
        if (blockEvery != 0) {
            m_host->onSwitch = [this, blockEvery, blockMs, count = 0](std::int32_t) mutable {
                if (++count % blockEvery == 0) {
                    ++m_blocks;
                    Sleep(blockMs);
                }
            };
        }
        m_buffers.clear();
        for (int c = 0; c < 2; ++c) {
            m_buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
            m_buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        const auto count = static_cast<std::int32_t>(m_buffers.size());
        ASSERT_EQ(ASE_OK,
                  m_driver->createBuffers(m_buffers.data(), count, preferred, m_host->Callbacks()));
        m_host->UseBuffers(*m_driver, m_buffers.data(), count, preferred);
        m_host->KeepPositions(kTimelineFrames / static_cast<std::size_t>(preferred) + 64, true);
        m_host->CaptureInputs(kTimelineFrames);
    }

    kv::test::RegistrySandbox m_sandbox;
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system;
    std::unique_ptr<kv::vad::VirtualEndpointSource> m_source;
    std::unique_ptr<kv::test::ScriptedHost> m_host;
    std::vector<ASIOBufferInfo> m_buffers;
    std::int32_t m_bufferSize = 0;
    std::atomic<int> m_blocks{0};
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
        const int periods = static_cast<int>(60000 / m_bufferSize);
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host->Switches() >= periods; }, milliseconds(20000)))
            << m_host->Switches() << " switches";
        ASSERT_EQ(ASE_OK, m_driver->stop());
    };
    run();
    if (whole && m_driver->Snapshot().gaps != 0) {
        // A machine that once ran a thread late costs a gap the driver
        // counted, which says nothing about the device's timing. Once more,
        // then it counts.
        m_driver->NonDelegatingRelease();
        m_driver = nullptr;
        m_system->ClearRecording();
        run();
    }
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputLatency, &outputLatency));
    const std::int64_t roundTrip = std::int64_t{inputLatency} + outputLatency + c.loopDelay;
    const KorvanASIO2::State state = m_driver->Snapshot();
    const auto render = m_system->ActiveStreamStats(Flow::Render);
    ASSERT_TRUE(render.has_value());
    const Timeline timeline(*m_host, m_bufferSize);
    ASSERT_TRUE(timeline.positionsValid);
    const auto end = static_cast<std::size_t>(timeline.lastPosition + m_bufferSize);
    ASSERT_LE(end, timeline.input.size());

    // A gap the driver counts is a jump of the sample position and one
    // resync; the device never refused a buffer the driver wrote.
    EXPECT_EQ(0u, render->refusedGetBuffers);
    EXPECT_EQ(c.hostTakesResync ? static_cast<int>(state.gaps) : 0,
              m_host->Messages(kAsioResyncRequest));
    const auto capture = m_system->ActiveStreamStats(Flow::Capture);
    ASSERT_TRUE(capture.has_value());
    const int dropped = static_cast<int>(capture->droppedPackets);
    if (c.dropCaptureEvery == 0) {
        EXPECT_EQ(static_cast<int>(state.gaps), timeline.positionJumps);
    } else {
        EXPECT_EQ(0, timeline.positionJumps);
    }
    if (whole) {
        EXPECT_EQ(0u, state.gaps);
    } else {
        // Each late event or block costs exactly one gap; the last may fall
        // after the host's final switch.
        const int late = static_cast<int>(render->lateEvents) + m_blocks.load() + dropped;
        EXPECT_GE(late, 1);
        EXPECT_GE(state.gaps, 1u);
        EXPECT_LE(static_cast<int>(state.gaps), late);
        EXPECT_GE(static_cast<int>(state.gaps), late - 1);
    }

    // What the device played, from its first slot: the host's first frame
    // first. A whole run is the ramp throughout.
    const std::vector<std::uint16_t> played = Played(m_system->RecordedRender());
    ASSERT_GE(played.size(), static_cast<std::size_t>(m_bufferSize) * 4);
    EXPECT_EQ(RampAt(0), played[0]);
    if (whole) {
        std::size_t breaks = 0;
        for (std::size_t i = 0; i < played.size() && i + m_bufferSize < end; ++i) {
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
        if (timeline.input[at] < 0) {
            continue;
        }
        ++handed;
        const std::int64_t source = static_cast<std::int64_t>(at) - roundTrip;
        const std::uint16_t expected = source < 0 ? 0 : RampAt(static_cast<std::uint64_t>(source));
        const bool ok = timeline.input[at] == expected;
        wrong += ok ? 0 : 1;
        if (!ok && !inBreak) {
            ++breakRuns;
        }
        inBreak = !ok;
    }
    EXPECT_GT(handed, end / 2);
    std::int64_t measured = -1;
    for (std::size_t at = 0; at < end && measured < 0; ++at) {
        measured = timeline.input[at] == RampAt(0) ? static_cast<std::int64_t>(at) : -1;
    }
    if (whole) {
        EXPECT_EQ(roundTrip, measured)
            << "input at 3000: " << timeline.input[3000] << ", at 10000: " << timeline.input[10000]
            << ", at 20000: " << timeline.input[20000];
        std::string firstWrong;
        for (std::size_t at = 0; at < end && firstWrong.empty(); ++at) {
            const std::int64_t source = static_cast<std::int64_t>(at) - roundTrip;
            const int expected = source < 0 ? 0 : RampAt(static_cast<std::uint64_t>(source));
            if (timeline.input[at] >= 0 && timeline.input[at] != expected) {
                firstWrong = "first wrong at " + std::to_string(at) + ": " +
                             std::to_string(timeline.input[at]) + " for " +
                             std::to_string(expected);
            }
        }
        EXPECT_EQ(0u, wrong) << "reported round trip " << roundTrip << "; " << firstWrong;
    } else {
        EXPECT_LE(breakRuns, c.breaksPerGap * state.gaps + 1) << wrong << " wrong of " << handed;
        // Between the gaps the round trip is exactly the reported one again.
        EXPECT_LT(wrong, handed / 4)
            << breakRuns << " breaks, " << state.gaps << " gaps, " << m_blocks.load() << " blocks";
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

    void TearDown() override {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
        }
    }

    // A host that takes resync requests.
    kv::test::ScriptedHost m_host{false};
    std::vector<ASIOBufferInfo> m_buffers;
    std::int32_t m_bufferSize = 0;
    KorvanASIO2* m_driver = nullptr;
};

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
    m_host.Supports(kAsioResyncRequest, true);
    for (int c = 0; c < 2; ++c) {
        m_buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        m_buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
    }
    const auto count = static_cast<std::int32_t>(m_buffers.size());
    ASSERT_EQ(ASE_OK,
              m_driver->createBuffers(m_buffers.data(), count, m_bufferSize, m_host.Callbacks()));
    m_host.UseBuffers(*m_driver, m_buffers.data(), count, m_bufferSize);
    m_host.CaptureInputs(static_cast<std::size_t>(rate * (kSeconds + 2)));
    const int periods = static_cast<int>(kSeconds * rate / m_bufferSize);
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= periods; },
                        milliseconds(static_cast<int>(kSeconds * 1000 * 1.5))))
        << m_host.Switches() << " switches";
    ASSERT_EQ(ASE_OK, m_driver->stop());
    const KorvanASIO2::State state = m_driver->Snapshot();
    // Input channel 0 as the host read it, frame after frame, zero past
    // what it kept.
    std::vector<std::uint16_t> input(static_cast<std::size_t>(rate * (kSeconds + 2)), 0);
    const std::vector<std::uint32_t>& captured = m_host.Captured(0);
    for (std::size_t i = 0; i < captured.size() && i < input.size(); ++i) {
        input[i] = static_cast<std::uint16_t>(captured[i]);
    }
    const std::uint64_t written = m_host.FramesWritten();

    // From lock-on to the end: silence and breaks of the ramp, away from its
    // wraps (where the resampler rings on the jump from 65535 to 1).
    const auto from = static_cast<std::size_t>(kLockOnSeconds * rate);
    const auto to = std::min<std::size_t>(static_cast<std::size_t>(written), input.size()) - 1;
    // The 16-bit ramp jumps where it passes from 32767 to -32768 as the
    // device's signed samples, and the resampler's filter rings for a few
    // tens of frames either side; and it passes through 0 once per wrap.
    // Those frames are left out.
    constexpr std::size_t kRinging = 64;
    std::vector<bool> nearWrap(input.size(), false);
    for (std::size_t i = from; i < to; ++i) {
        const int step =
            static_cast<std::int16_t>(input[i + 1]) - static_cast<std::int16_t>(input[i]);
        const bool throughZero = input[i] > 0xFF00 && input[i + 1] < 0x0100;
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
        silent += input[i] == 0 ? 1 : 0;
        const auto step = static_cast<std::uint16_t>(input[i + 1] - input[i]);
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
