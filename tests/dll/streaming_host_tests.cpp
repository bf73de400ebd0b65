// Audio through the registered DLL, end to end: this program is the host. It
// creates the driver through COM as a host does; the driver's own
// CoCreateInstance of the endpoint enumerator loads the virtual device's
// server into this process, whose exported controls (server_control.h) break
// the device under the running thread and read back what it played.

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include "kv_version.h"
#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/dll_registration.h"
#include "tests/support/host_buffers.h"
#include "tests/support/process_handles.h"
#include "tests/support/text_file.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/server/server_control.h"
#include "tests/support/registered_driver.h"
#include "tests/support/scripted_host.h"
#include "tests/support/wide_ramp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kDriverDll = kv::test::ProgramDirectory() + KV_DRIVER_FILE_NAME;
const std::string kVirtualDll = kv::test::ProgramDirectory() + "KvVirtualAudio.dll";
constexpr wchar_t kVirtualConfigKey[] = L"Software\\KorvanTests\\VirtualAudio";

// How long stop and disposeBuffers together may take: the driver's waits are
// bounded by a few periods, so this leaves a wide margin under a second.
constexpr milliseconds kPromptly{500};

void ForgetStoredSettings() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kVirtualConfigKey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, kValuePreferredSize);
        RegCloseKey(key);
    }
}

// One value of the virtual device's configuration, read when the driver's
// init creates the first enumerator.
void ConfigureEndpoint(const wchar_t* endpoint, const wchar_t* name, const wchar_t* text) {
    const std::wstring path = std::wstring(kVirtualConfigKey) + L"\\" + endpoint;
    RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), name, REG_SZ, text,
                    static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

void ConfigureEndpoint(const wchar_t* endpoint, const wchar_t* name, DWORD value) {
    const std::wstring path = std::wstring(kVirtualConfigKey) + L"\\" + endpoint;
    RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), name, REG_DWORD, &value, sizeof(value));
}

// The virtual device's controls, from the server the driver loaded.
struct DeviceControl {
    decltype(&KvVadSetSignalling) setSignalling = nullptr;
    decltype(&KvVadInvalidate) invalidate = nullptr;
    decltype(&KvVadFailFromNowOn) failFromNowOn = nullptr;
    decltype(&KvVadFailNext) failNext = nullptr;
    decltype(&KvVadCallCount) callCount = nullptr;
    decltype(&KvVadSetCaptureRamp) setCaptureRamp = nullptr;
    decltype(&KvVadRecordedRender) recordedRender = nullptr;
    decltype(&KvVadClearRecording) clearRecording = nullptr;
    decltype(&KvVadGetStreamStats) streamStats = nullptr;
    decltype(&KvVadLoopbackStarvedFrames) loopbackStarved = nullptr;
    decltype(&KvVadChangeDefault) changeDefault = nullptr;
    decltype(&KvVadNotify) notify = nullptr;
    decltype(&KvVadNotificationClients) notificationClients = nullptr;
    LONG(STDAPICALLTYPE* liveObjects)() = nullptr;

    bool Load() {
        const HMODULE module = GetModuleHandleW(L"KvVirtualAudio.dll");
        return module && Find(module, "KvVadSetSignalling", setSignalling) &&
               Find(module, "KvVadInvalidate", invalidate) &&
               Find(module, "KvVadFailFromNowOn", failFromNowOn) &&
               Find(module, "KvVadFailNext", failNext) &&
               Find(module, "KvVadCallCount", callCount) &&
               Find(module, "KvVadSetCaptureRamp", setCaptureRamp) &&
               Find(module, "KvVadRecordedRender", recordedRender) &&
               Find(module, "KvVadClearRecording", clearRecording) &&
               Find(module, "KvVadGetStreamStats", streamStats) &&
               Find(module, "KvVadLoopbackStarvedFrames", loopbackStarved) &&
               Find(module, "KvVadChangeDefault", changeDefault) &&
               Find(module, "KvVadNotify", notify) &&
               Find(module, "KvVadNotificationClients", notificationClients) &&
               Find(module, "KvVirtualAudioLiveObjects", liveObjects);
    }

    template <typename Fn> static bool Find(HMODULE module, const char* name, Fn& out) {
        out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        return out != nullptr;
    }

    UINT32 Calls(const char* call, LONG flow) const {
        UINT32 count = 0;
        callCount(call, flow, &count);
        return count;
    }

    KvVadStreamStats Stats(LONG flow) const {
        KvVadStreamStats stats{};
        streamStats(flow, &stats);
        return stats;
    }
};

// A frame as a host or the device holds it: each channel's sample
// left-justified in 32 bits, whatever its width.
using Frame = std::vector<std::uint32_t>;

std::uint32_t LeftJustified(const BYTE* sample, unsigned bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, sample, bytes);
    return value << (32u - 8u * bytes);
}

std::uint32_t TopBits(std::uint32_t leftJustified, unsigned bits) {
    return bits == 0 ? 0 : leftJustified >> (32u - bits);
}

using kv::test::kWideRampStep;
using kv::test::WideRampValue;

int SampleBytes(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32LSB:
        return 4;
    default:
        return 0;
    }
}

using kv::test::WaitFor;

// What the render endpoint played, frame by frame, each channel's valid bits
// left-justified.
struct Played {
    std::vector<Frame> frames;
    unsigned validBits = 0;
};

// Where the host's ramp starts in a run of frames and how far it continues
// unbroken. Frames silent in every channel are skipped at the start, and
// everywhere when `skipSilence` is set: the device plays silence while the
// driver is held up, and what matters then is that no frame the host wrote
// is lost, repeated or changed.
struct RampRun {
    std::size_t start = 0;
    std::size_t matched = 0;
    std::size_t sounding = 0; // frames after start with any channel not zero
    std::size_t skips = 0;    // runs of `skipFrames` host frames never heard
};

// With `skipFrames`, a break that goes on exactly that many host frames
// later is a skip, and the ramp goes on from there: a late period costs the
// host's half that could not be played in time, once.
template <typename Expected>
RampRun FindRamp(const std::vector<Frame>& frames, Expected expected, bool skipSilence,
                 std::size_t skipFrames = 0) {
    const auto silent = [](const Frame& frame) {
        return std::all_of(frame.begin(), frame.end(), [](std::uint32_t s) { return s == 0; });
    };
    RampRun run;
    while (run.start < frames.size() && silent(frames[run.start])) {
        ++run.start;
    }
    bool broken = false;
    for (std::size_t at = run.start; at < frames.size(); ++at) {
        if (skipSilence && silent(frames[at])) {
            continue;
        }
        ++run.sounding;
        if (broken) {
            continue;
        }
        const Frame& frame = frames[at];
        const auto matches = [&](std::size_t index) {
            for (std::size_t c = 0; c < frame.size(); ++c) {
                if (frame[c] != expected(index, static_cast<std::uint32_t>(c))) {
                    return false;
                }
            }
            return true;
        };
        const std::size_t index = run.matched + run.skips * skipFrames;
        if (matches(index)) {
            ++run.matched;
        } else if (skipFrames != 0 && matches(index + skipFrames)) {
            ++run.skips;
            ++run.matched;
        } else {
            broken = true;
        }
    }
    return run;
}

class StreamingHost : public testing::Test {
protected:
    // Input frames and switches kept per run, reserved up front so that the
    // streaming thread never allocates.
    static constexpr std::size_t kKeptFrames = 1u << 18;
    static constexpr std::size_t kKeptSwitches = 1u << 14;

    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kDriverDll)) << kDriverDll;
        ASSERT_TRUE(kv::test::FileExists(kVirtualDll)) << kVirtualDll;
    }

    void SetUp() override {
        ForgetStoredSettings();
        ASSERT_TRUE(m_registration.Register());
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        m_comInitialized = true;
        // Reset requests are counted, to be carried out by the test; a gap
        // the driver counted is a resync request.
        m_host.Supports(kAsioLatenciesChanged, false);
        m_host.onSwitch = [this](std::int32_t) {
            if (m_keepStarvation && m_starved.size() < m_starved.capacity()) {
                UINT64 frames = 0;
                m_device.loopbackStarved(&frames);
                m_starved.push_back(frames);
            }
            if (const int ms = m_blockOnceMs.exchange(0)) {
                Sleep(static_cast<DWORD>(ms));
            }
            if (const int ms = m_blockMs.load()) {
                Sleep(static_cast<DWORD>(ms));
            }
        };
        // A switch at position zero begins a new run: the ramp and the
        // device's recording start again.
        m_host.onRestart = [this] {
            m_starved.clear();
            m_device.clearRecording();
        };
    }

    void TearDown() override {
        if (m_asio) {
            Release();
        }
        if (m_device.liveObjects) {
            EXPECT_EQ(0, m_device.liveObjects()) << "the driver kept device objects";
        }
        if (m_comInitialized) {
            CoFreeUnusedLibrariesEx(0, 0);
            CoUninitialize();
        }
        EXPECT_TRUE(m_registration.Unregister());
        EXPECT_EQ(m_registration.SystemServer(), kv::test::EnumeratorServer());
        ForgetStoredSettings();
    }

    // The registered driver, initialised on the virtual device, with buffers
    // for every channel it reports.
    void Open() {
        ASSERT_EQ(S_OK, kv::test::CreateRegisteredDriver(m_asio));
        ASSERT_EQ(ASIOTrue, m_asio->init(GetDesktopWindow()));
        ASSERT_TRUE(m_device.Load()) << "the driver did not load the virtual device's server";

        const std::int32_t preferred = kv::test::PreferredBufferSize(*m_asio.Get());
        ASSERT_NE(0, preferred);
        m_bufferSize = preferred;
        ASIOSampleRate rate = 0;
        ASSERT_EQ(ASE_OK, m_asio->getSampleRate(&rate));
        m_periodMs = static_cast<int>(preferred * 1000.0 / rate + 0.5);
        std::int32_t inputs = 0, outputs = 0;
        ASSERT_EQ(ASE_OK, m_asio->getChannels(&inputs, &outputs));
        m_buffers = kv::test::BufferInfos(outputs, inputs);
        m_inputs = inputs;
        m_outputBytes = outputs > 0 ? SampleBytes(ChannelType(ASIOFalse)) : 0;
        m_inputBytes = inputs > 0 ? SampleBytes(ChannelType(ASIOTrue)) : 0;
        ASSERT_TRUE(outputs == 0 || m_outputBytes != 0);
        ASSERT_TRUE(inputs == 0 || m_inputBytes != 0);
        m_starved.reserve(kKeptSwitches);
        ASSERT_EQ(ASE_OK, CreateBuffers(preferred));
    }

    // createBuffers for every channel at `frames`, handed to the host: the
    // wide ramp on the outputs, every input frame kept, the position asked
    // in every switch, and a new run at position zero.
    ASIOError CreateBuffers(std::int32_t frames) {
        const ASIOError created =
            kv::test::CreateHostBuffers(*m_asio.Get(), m_host, m_buffers, frames);
        if (created == ASE_OK) {
            m_host.UseWideRamp();
            m_host.CaptureInputs(kKeptFrames);
            m_host.KeepPositions(kKeptSwitches);
            m_host.RestartAtPositionZero();
        }
        return created;
    }

    // What the inputs carried since the run began, frame by frame, each
    // channel's sample left-justified.
    std::vector<Frame> CapturedFrames() const {
        std::size_t frames = m_inputs > 0 ? kKeptFrames : 0;
        for (std::int32_t c = 0; c < m_inputs; ++c) {
            frames = std::min(frames, m_host.Captured(c).size());
        }
        std::vector<Frame> captured(frames, Frame(static_cast<std::size_t>(m_inputs), 0));
        const unsigned shift = 32u - 8u * static_cast<unsigned>(m_inputBytes);
        for (std::int32_t c = 0; c < m_inputs; ++c) {
            const std::vector<std::uint32_t>& in = m_host.Captured(c);
            for (std::size_t f = 0; f < frames; ++f) {
                captured[f][static_cast<std::size_t>(c)] = in[f] << shift;
            }
        }
        return captured;
    }

    // The sample position and system time of every switch since the run
    // began.
    std::vector<double> Positions() const { return AsDoubles(m_host.Positions()); }
    std::vector<double> Stamps() const { return AsDoubles(m_host.Stamps()); }
    static std::vector<double> AsDoubles(const std::vector<std::int64_t>& values) {
        return std::vector<double>(values.begin(), values.end());
    }

    int Resyncs() const { return m_host.Messages(kAsioResyncRequest); }
    int Resets() const { return m_host.Messages(kAsioResetRequest); }

    // Periods the position skipped over since the run began: those the
    // driver counted lost.
    std::uint64_t LostPeriods() const {
        const std::vector<double> positions = Positions();
        std::uint64_t lost = 0;
        for (std::size_t k = 1; k < positions.size(); ++k) {
            const double step = positions[k] - positions[k - 1];
            if (step > m_bufferSize) {
                lost += static_cast<std::uint64_t>(step / m_bufferSize) - 1;
            }
        }
        return lost;
    }

    // The host's output sample as the device should hold it, in the top
    // `bits` bits.
    std::uint32_t ExpectedOutput(std::uint64_t frame, std::uint32_t channel, unsigned bits) const {
        const std::uint32_t v = WideRampValue(frame, channel);
        BYTE bytes[4];
        std::memcpy(bytes, &v, sizeof(bytes));
        return TopBits(LeftJustified(bytes, static_cast<unsigned>(m_outputBytes)), bits);
    }

    ASIOSampleType ChannelType(ASIOBool input) {
        ASIOChannelInfo info{};
        info.isInput = input;
        return m_asio->getChannelInfo(&info) == ASE_OK ? info.type : ASIOSTLastEntry;
    }

    // Periods of the running stream that make up `ms`, at least `minimum`.
    int SwitchesFor(int ms, int minimum = 8) const {
        ASIOSampleRate rate = 48000;
        m_asio->getSampleRate(&rate);
        const int count = static_cast<int>(rate * ms / 1000.0 / m_bufferSize);
        return std::max(count, minimum);
    }

    int PeriodMs() const { return m_periodMs; }

    void AwaitSwitches(int count, milliseconds limit = milliseconds(10000)) {
        ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= count; }, limit))
            << m_host.Switches() << " switches of " << count;
    }

    void Run(int switches) {
        const int before = m_host.Switches();
        ASSERT_EQ(ASE_OK, m_asio->start());
        AwaitSwitches(before + switches);
        StopAndDispose();
    }

    // stop, then disposeBuffers, which waits for the thread: it must have
    // ended promptly, and no switch may follow.
    void StopAndDispose(milliseconds limit = kPromptly) {
        const auto begin = Clock::now();
        EXPECT_EQ(ASE_OK, m_asio->stop());
        EXPECT_EQ(ASE_OK, m_asio->disposeBuffers());
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
        EXPECT_LT(took, limit) << "stop and disposeBuffers took " << took.count() << " ms";
        ExpectNoMoreSwitches();
    }

    void ExpectNoMoreSwitches() {
        const int after = m_host.Switches();
        Sleep(static_cast<DWORD>(3 * PeriodMs()));
        EXPECT_EQ(after, m_host.Switches()) << "a streaming thread outlived its stop";
        EXPECT_FALSE(m_host.InSwitch());
    }

    // The host's last reference: the object and the thread go at once, and
    // every device object the driver held with them.
    void Release(milliseconds limit = kPromptly) {
        const auto begin = Clock::now();
        m_asio.Reset();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
        EXPECT_LT(took, limit) << "Release took " << took.count() << " ms";
        if (m_device.liveObjects) {
            EXPECT_EQ(0, m_device.liveObjects());
        }
    }

    Played RecordedRender() {
        Played played;
        SIZE_T size = 0;
        WAVEFORMATEXTENSIBLE format{};
        EXPECT_EQ(S_OK, m_device.recordedRender(nullptr, 0, &size, &format));
        std::vector<BYTE> bytes(size);
        EXPECT_EQ(S_OK, m_device.recordedRender(bytes.data(), bytes.size(), &size, &format));
        const unsigned container = format.Format.wBitsPerSample / 8u;
        const WORD channels = format.Format.nChannels;
        const WORD block = format.Format.nBlockAlign;
        played.validBits = format.Samples.wValidBitsPerSample;
        if (block == 0 || container == 0) {
            return played;
        }
        for (std::size_t at = 0; at + block <= bytes.size(); at += block) {
            Frame frame(channels);
            for (WORD c = 0; c < channels; ++c) {
                frame[c] = TopBits(LeftJustified(bytes.data() + at + c * container, container),
                                   played.validBits);
            }
            played.frames.push_back(frame);
        }
        return played;
    }

    // The host's ramp in what the device played: from its very first frame,
    // every frame once and in order.
    RampRun RenderedRamp(const Played& played, bool skipSilence, std::size_t skipFrames = 0) {
        const unsigned bits = std::min(played.validBits, static_cast<unsigned>(8 * m_outputBytes));
        return FindRamp(
            played.frames,
            [&](std::size_t i, std::uint32_t c) {
                return ExpectedOutput(i, c, bits) << (played.validBits - bits);
            },
            skipSilence, skipFrames);
    }

    // Every gap the driver counted (a resync request) costs the host's half
    // in hand, once: its period passed while the driver was held up, by the
    // test or by a busy machine. Nothing else may be missing. At least
    // `lateHalves` such gaps must have come.
    void ExpectRampPlayed(bool skipSilence, std::size_t atLeastFrames, std::size_t lateHalves = 0) {
        const auto gaps = static_cast<std::size_t>(Resyncs());
        EXPECT_GE(gaps, lateHalves) << "gaps the driver counted";
        const Played played = RecordedRender();
        const RampRun run = RenderedRamp(played, skipSilence || gaps != 0,
                                         gaps != 0 ? static_cast<std::size_t>(m_bufferSize) : 0);
        // The last gap may fall so near the end that nothing after it was
        // recorded to show it.
        EXPECT_LE(run.skips, gaps) << "late halves lost";
        EXPECT_GE(run.skips + 1, gaps) << "late halves lost";
        EXPECT_EQ(0u, run.start) << "silence before the host's first frame";
        EXPECT_EQ(run.sounding, run.matched)
            << "the ramp broke after " << run.matched << " of " << run.sounding << " frames";
        EXPECT_GE(run.matched, atLeastFrames);
    }

    kv::test::VirtualDeviceRegistration m_registration{kVirtualDll, kDriverDll};
    bool m_comInitialized = false;
    DeviceControl m_device;
    kv::test::ScriptedHost m_host;
    std::vector<ASIOBufferInfo> m_buffers;
    std::int32_t m_bufferSize = 0;
    std::int32_t m_inputs = 0;
    int m_outputBytes = 0;
    int m_inputBytes = 0;
    std::atomic<int> m_blockMs{0};
    std::atomic<int> m_blockOnceMs{0};
    // The device's loopback padding so far, at every switch.
    bool m_keepStarvation = false;
    std::vector<UINT64> m_starved;
    kv::ComPtr<IASIO> m_asio;
    int m_periodMs = 12;
};

struct RenderWidthCase {
    const char* label;
    const wchar_t* widths;
    ASIOSampleType hostType;
    WORD validBits;
};

class RenderWidth : public StreamingHost, public testing::WithParamInterface<RenderWidthCase> {};

// 32-bit output is not among these: init opens the render stream at 24 or 16
// bits only.
TEST_P(RenderWidth, TwoSecondsOfARampArriveAtTheDeviceBitExactAndGapless) {
    ConfigureEndpoint(L"Render", L"Widths", GetParam().widths);
    Open();
    EXPECT_EQ(GetParam().hostType, ChannelType(ASIOFalse));
    Run(SwitchesFor(2000));
    EXPECT_EQ(GetParam().validBits, RecordedRender().validBits);
    // The first device period carries the host's first half: no silence
    // before it, nothing lost, repeated or changed after it but a half the
    // driver counted late on a busy machine.
    ExpectRampPlayed(false, static_cast<std::size_t>(48000 * 3 / 2));
    // One late wake can cost several periods, one gap: every period the
    // device played unfilled is one the position moved past.
    EXPECT_LE(m_device.Stats(KvVadRender).underruns, LostPeriods());
}

INSTANTIATE_TEST_SUITE_P(Widths, RenderWidth,
                         testing::Values(RenderWidthCase{"Bits16", L"16/16", ASIOSTInt16LSB, 16},
                                         RenderWidthCase{"Bits24In32", L"24/32", ASIOSTInt24LSB,
                                                         24}),
                         kv::test::ByLabel());

TEST_F(StreamingHost, ARampFedToTheCaptureEndpointArrivesInTheInputBuffersBitExactAndGapless) {
    Open();
    ASSERT_EQ(2, m_inputs);
    ASSERT_EQ(S_OK, m_device.setCaptureRamp(kWideRampStep, kWideRampStep));
    Run(SwitchesFor(1500));
    const std::vector<Frame> captured = CapturedFrames();

    const unsigned bits = 8u * static_cast<unsigned>(m_inputBytes);
    // A gap the driver counted on a busy machine skips the periods it lost
    // (and may leave a half short); nothing else may break the ramp.
    const auto gaps = static_cast<std::size_t>(Resyncs());
    const auto value = [&](std::size_t i, std::uint32_t c) {
        return TopBits(WideRampValue(i, c) << (32 - bits), 32);
    };
    // The first frame heard: capture starts before render, and what it
    // sampled before render played anything belongs to the host's priming
    // halves, at most a packet of it.
    std::size_t firstFrame = 0;
    const auto heard = std::find_if(captured.begin(), captured.end(),
                                    [](const Frame& f) { return f[0] != 0 || f[1] != 0; });
    ASSERT_NE(heard, captured.end());
    while (firstFrame <= static_cast<std::size_t>(m_bufferSize) &&
           (*heard)[0] != value(firstFrame, 0)) {
        ++firstFrame;
    }
    EXPECT_LE(firstFrame, static_cast<std::size_t>(m_bufferSize));
    const RampRun run = FindRamp(
        captured, [&](std::size_t i, std::uint32_t c) { return value(firstFrame + i, c); },
        gaps != 0, gaps != 0 ? static_cast<std::size_t>(m_bufferSize) : 0);
    // Silence comes first: the two priming halves and the round trip's
    // margin. From there every frame the device delivered reaches the host
    // once, in order.
    EXPECT_LE(run.start, static_cast<std::size_t>(m_bufferSize) * 4);
    EXPECT_LE(run.skips, gaps) << "periods lost the driver did not count";
    if (gaps == 0) {
        EXPECT_EQ(captured.size() - run.start, run.matched)
            << "the ramp broke after " << run.matched << " frames";
    } else {
        EXPECT_EQ(run.sounding, run.matched) << "the ramp broke after " << run.matched << " frames";
    }
    EXPECT_GE(run.matched, static_cast<std::size_t>(48000));
}

TEST_F(StreamingHost, TheSamplePositionAdvancesByTheBufferSizePerSwitch) {
    Open();
    Run(20);
    const std::vector<double> positions = Positions();
    const std::vector<double> stamps = Stamps();
    const std::vector<std::int32_t>& indices = m_host.Halves();
    ASSERT_GE(positions.size(), 20u);
    // A gap the driver counted (a machine that ran its thread late) moves
    // the position on by the periods lost, once per resync request.
    const double size = m_bufferSize;
    int jumps = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // Priming gives 0 then 1; then the halves alternate from 0 again.
        EXPECT_EQ(static_cast<std::int32_t>(k % 2), indices[k]) << "switch " << k;
        if (k == 0) {
            EXPECT_EQ(0.0, positions[k]);
            continue;
        }
        const double step = positions[k] - positions[k - 1];
        EXPECT_EQ(0.0, std::fmod(step, size)) << "switch " << k;
        EXPECT_GE(step, size) << "switch " << k;
        jumps += step > size ? 1 : 0;
        EXPECT_GE(stamps[k], stamps[k - 1]) << "switch " << k;
    }
    EXPECT_EQ(Resyncs(), jumps);
}

TEST_F(StreamingHost, TheLoopbackRoundTripIsWhatTheLatenciesReport) {
    // One width both ways, so that the cable carries the host's samples
    // unchanged; the device adds no delay of its own.
    ConfigureEndpoint(L"Render", L"Widths", L"16/16");
    ConfigureEndpoint(L"Capture", L"Widths", L"16/16");
    Open();
    std::int32_t input = 0, output = 0;
    ASSERT_EQ(ASE_OK, m_asio->getLatencies(&input, &output));
    m_keepStarvation = true;
    Run(SwitchesFor(600));
    const std::vector<Frame> captured = CapturedFrames();
    // What the driver delivered in time, first.
    ExpectRampPlayed(false, static_cast<std::size_t>(m_bufferSize) * 40);

    // Output frame n was written in host slot n; where its samples come back
    // in the input is the round trip. The two endpoints' clocks are separate
    // threads: a capture period that comes due before the render period it
    // should carry is padded with silence, and everything after it comes back
    // one period later. That padding is the device's scheduling, not the
    // driver's data path; the frames themselves must all come back.
    const auto fromOutput = [&](std::size_t i, std::uint32_t c) {
        return ExpectedOutput(i, c, 16) << 16;
    };
    const RampRun run = FindRamp(captured, fromOutput, true);
    ASSERT_LT(run.start, captured.size()) << "the ramp never came back";
    EXPECT_EQ(run.sounding, run.matched)
        << "the ramp came back broken after " << run.matched << " frames";
    const std::size_t arrival = run.start / static_cast<std::size_t>(m_bufferSize);
    ASSERT_GE(arrival, 1u);
    ASSERT_LT(arrival, m_starved.size());
    const auto padding = static_cast<std::int32_t>(m_starved[arrival - 1]);
    const auto measured = static_cast<std::int32_t>(run.start);
    std::printf("loopback: buffer %d, reported input %d + output %d = %d, measured %d, of which "
                "%d the device's padding\n",
                m_bufferSize, input, output, input + output, measured, padding);
    RecordProperty("buffer", m_bufferSize);
    RecordProperty("reportedInput", input);
    RecordProperty("reportedOutput", output);
    RecordProperty("measured", measured);
    RecordProperty("devicePadding", padding);
    EXPECT_NEAR(input + output, measured - padding, m_bufferSize)
        << "reported " << input << " in + " << output << " out, measured " << measured << " with "
        << padding << " frames of the device's padding";
}

TEST_F(StreamingHost, StopStartStopWithinOnePeriodLeavesNoThreadAndAFreshStreamPlaysWhole) {
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    const auto begin = Clock::now();
    EXPECT_EQ(ASE_OK, m_asio->stop());
    EXPECT_EQ(ASE_OK, m_asio->start());
    EXPECT_EQ(ASE_OK, m_asio->stop());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    // The second start waits for the first thread, which ends at once.
    EXPECT_LT(took, kPromptly) << took.count() << " ms";
    ExpectNoMoreSwitches();

    // A new run starts both clients again from empty buffers: the ramp plays
    // from its first frame.
    const int before = m_host.Switches();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(before + 30);
    StopAndDispose();
    ExpectRampPlayed(false, static_cast<std::size_t>(m_bufferSize) * 25);
}

// A host that streams a little from each driver it scans, unloading it in
// between: what a load leaves behind adds up over a session.
TEST_F(StreamingHost, StreamingAndUnloadingLeavesNoHandleBehind) {
#ifndef _WIN64
    // Measured: the 32-bit build leaks two handles a load, the 64-bit one
    // none. The i686 unwinder registers the DLL's frame tables at every
    // load and takes a pthread_once there, which gives the loading thread
    // a descriptor of the threads runtime (a duplicated thread handle and
    // an event) that no unload frees; a bare DLL that links the unwinder
    // and never throws leaks the same two. Nothing of the driver's own.
    GTEST_SKIP() << "the 32-bit runtime leaks two handles per load";
#endif
    // Held, so that the virtual device's own runtime is loaded once, and
    // winmm too: Wine's opens a dozen registry keys at every load.
    const HMODULE device = LoadLibraryA(kVirtualDll.c_str());
    const HMODULE winmm = LoadLibraryA("winmm.dll");
    ASSERT_NE(nullptr, device);
    ASSERT_NE(nullptr, winmm);
    const auto streamOnce = [this] {
        Open();
        Run(4);
        Release();
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_EQ(nullptr, GetModuleHandleA(KV_DRIVER_FILE_NAME));
    };
    streamOnce();
    const DWORD before = kv::test::ProcessHandleCount();
    ASSERT_NE(0u, before);
    constexpr int kRuns = 5;
    for (int i = 0; i < kRuns && !HasFatalFailure(); ++i) {
        streamOnce();
    }
    EXPECT_EQ(before, kv::test::ProcessHandleCount()) << kRuns << " runs";
    m_device = DeviceControl{};
    FreeLibrary(winmm);
    FreeLibrary(device);
}

enum class Ending { DisposeBuffers, Release };
struct EndingCase {
    const char* label;
    Ending ending;
};

class EndWhileRunning : public StreamingHost, public testing::WithParamInterface<EndingCase> {};

TEST_P(EndWhileRunning, TheThreadEndsFirstAndTheDeviceIsLeftWithNothing) {
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    if (GetParam().ending == Ending::DisposeBuffers) {
        const auto begin = Clock::now();
        EXPECT_EQ(ASE_OK, m_asio->disposeBuffers());
        EXPECT_LT(Clock::now() - begin, kPromptly);
        ExpectNoMoreSwitches();
    }
    Release();
    ExpectNoMoreSwitches();
}

INSTANTIATE_TEST_SUITE_P(Endings, EndWhileRunning,
                         testing::Values(EndingCase{"DisposeBuffers", Ending::DisposeBuffers},
                                         EndingCase{"Release", Ending::Release}),
                         kv::test::ByLabel());

TEST_F(StreamingHost, AHostThatBlocksForSeveralPeriodsCostsOneHalfAndIsWaitedFor) {
    Open();
    const int period = PeriodMs();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    m_blockOnceMs = 5 * period;
    AwaitSwitches(m_host.Switches() + 20);
    // The device played silence while the host was away; the half the host
    // was late with is lost, and the thread carries on with the next one at
    // its own place on the timeline.
    EXPECT_GT(m_device.Stats(KvVadRender).underruns, 0u);

    // Blocked again, now while the host stops: disposeBuffers must not return
    // while the host still holds the buffers in its callback.
    m_blockMs = 5 * period;
    ASSERT_TRUE(WaitFor([&] { return m_host.InSwitch(); }, milliseconds(5000)));
    StopAndDispose(kPromptly + milliseconds(5 * period));
    ExpectRampPlayed(true, static_cast<std::size_t>(m_bufferSize) * 20, 1);
}

enum class DeviceFault { StopsSignalling, Invalidated };
struct FaultCase {
    const char* label;
    DeviceFault fault;
    LONG flow;
};

class DeviceFaults : public StreamingHost, public testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaults, TheThreadEndsPromptlyAndKeepsWhatItCould) {
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    const LONG flow = GetParam().flow;
    if (GetParam().fault == DeviceFault::StopsSignalling) {
        ASSERT_EQ(S_OK, m_device.setSignalling(flow, FALSE));
        Sleep(static_cast<DWORD>(10 * PeriodMs()));
        // Once the device signals again the stream goes on: a silent render
        // clock still played its periods, so the half in hand is lost with
        // them, once.
        ASSERT_EQ(S_OK, m_device.setSignalling(flow, TRUE));
        AwaitSwitches(m_host.Switches() + 10, milliseconds(2000));
        StopAndDispose();
        ExpectRampPlayed(true, static_cast<std::size_t>(m_bufferSize) * 10,
                         flow == KvVadRender ? 1 : 0);
    } else {
        ASSERT_EQ(S_OK, m_device.invalidate(flow));
        // A device gone ends the thread and the host is asked to reset; a
        // start instead answers an error, never ASE_OK without callbacks.
        EXPECT_TRUE(WaitFor([&] { return Resets() >= 1; }, milliseconds(5000)));
        EXPECT_EQ(ASE_NotPresent, m_asio->start());
        StopAndDispose();
    }
    Release();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFaults,
    testing::Values(FaultCase{"RenderStopsSignalling", DeviceFault::StopsSignalling, KvVadRender},
                    FaultCase{"CaptureStopsSignalling", DeviceFault::StopsSignalling, KvVadCapture},
                    FaultCase{"RenderInvalidated", DeviceFault::Invalidated, KvVadRender},
                    FaultCase{"CaptureInvalidated", DeviceFault::Invalidated, KvVadCapture}),
    kv::test::ByLabel());

TEST_F(StreamingHost, ANewDefaultAsksTheHostToResetAndInitThenOpensIt) {
    constexpr wchar_t kHeadphones[] = L"{0.0.0.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d0f1}";
    Open();
    UINT32 clients = 0;
    ASSERT_EQ(S_OK, m_device.notificationClients(&clients));
    EXPECT_EQ(1u, clients);
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    ASSERT_EQ(S_OK, m_device.changeDefault(KvVadRender, kHeadphones,
                                           L"Headphones (Korvan Virtual USB Audio)"));
    ASSERT_EQ(S_OK, m_device.notify(KvVadDefaultChanged, KvVadRender, eConsole, kHeadphones, 0));
    EXPECT_TRUE(WaitFor([&] { return Resets() >= 1; }, milliseconds(5000)));
    // The former default plays on until the host resets.
    AwaitSwitches(m_host.Switches() + 6);
    StopAndDispose();

    // A host that resets on the same object: init opens the new default,
    // the former one is let go, and the registration is made again.
    ASSERT_EQ(ASIOTrue, m_asio->init(GetDesktopWindow()));
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, m_asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    ASSERT_EQ(ASE_OK, CreateBuffers(preferred));
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(m_host.Switches() + 6);
    // The flow's stream is the new default's: the former holds none.
    EXPECT_GT(m_device.Stats(KvVadRender).frames, 0u);
    ASSERT_EQ(S_OK, m_device.notificationClients(&clients));
    EXPECT_EQ(1u, clients);
    StopAndDispose();
    Release();
}

enum class CaptureFailure { Absent, ServiceFails, EventFails };
struct CaptureCase {
    const char* label;
    CaptureFailure failure;
};

class CaptureSideFails : public StreamingHost, public testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureSideFails, TheRenderSideStillPlaysTheWholeRamp) {
    if (GetParam().failure == CaptureFailure::Absent) {
        ConfigureEndpoint(L"Capture", L"Present", DWORD{0});
    }
    Open();
    if (GetParam().failure == CaptureFailure::ServiceFails) {
        ASSERT_EQ(S_OK, m_device.failFromNowOn("GetService", E_FAIL, KvVadCapture));
    } else if (GetParam().failure == CaptureFailure::EventFails) {
        ASSERT_EQ(S_OK, m_device.failFromNowOn("SetEventHandle", E_FAIL, KvVadCapture));
    }
    Run(SwitchesFor(500, 20));
    EXPECT_EQ(0u, m_device.Calls("CaptureGetBuffer", KvVadCapture));
    ExpectRampPlayed(false, static_cast<std::size_t>(m_bufferSize) * 15);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CaptureSideFails,
    testing::Values(CaptureCase{"CaptureEndpointAbsent", CaptureFailure::Absent},
                    CaptureCase{"CaptureServiceFails", CaptureFailure::ServiceFails},
                    CaptureCase{"CaptureEventFails", CaptureFailure::EventFails}),
    kv::test::ByLabel());

// A device call that fails for a while: the periods it cost are gaps the
// host hears of, and both directions stream again once it works.
struct TransientCase {
    const char* label;
    const char* call;
    LONG flow;
    UINT32 times;
    HRESULT result = E_FAIL;
};

class TransientFaults : public StreamingHost, public testing::WithParamInterface<TransientCase> {};

TEST_P(TransientFaults, StreamingResumesAndTheLostPeriodsAreGaps) {
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    const TransientCase& fault = GetParam();
    const int resyncs = Resyncs();
    const UINT32 calls = m_device.Calls(fault.call, fault.flow);
    ASSERT_EQ(S_OK, m_device.failNext(fault.call, fault.result, fault.flow, fault.times));
    ASSERT_TRUE(
        WaitFor([&] { return m_device.Calls(fault.call, fault.flow) >= calls + fault.times; },
                milliseconds(2000)))
        << "the faulted calls were never made";
    // From the call that works again: switches within a bounded time, and
    // the render side plays the host's audio, not silence. A late wake on a
    // busy machine may cost a period now and then; a render side that stayed
    // dead costs every one.
    AwaitSwitches(m_host.Switches() + SwitchesFor(250), milliseconds(500));
    const KvVadStreamStats before = m_device.Stats(KvVadRender);
    const int switches = m_host.Switches();
    Sleep(400);
    const KvVadStreamStats after = m_device.Stats(KvVadRender);
    const int periods = m_host.Switches() - switches;
    EXPECT_GT(periods, SwitchesFor(200));
    EXPECT_GT(after.frames, before.frames);
    EXPECT_LT(after.underrunSlots - before.underrunSlots, static_cast<UINT64>(periods / 4))
        << "render stayed silent";
    EXPECT_GT(Resyncs(), resyncs) << "the lost periods were no gap";
    EXPECT_EQ(0, Resets()) << "a device that recovered needs no reset";
    char message[128] = {};
    m_asio->getErrorMessage(message);
    EXPECT_STREQ("", message);
    StopAndDispose();
    Release();
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, TransientFaults,
    testing::Values(TransientCase{"RenderGetBufferOnce", "RenderGetBuffer", KvVadRender, 1},
                    TransientCase{"RenderGetBufferFive", "RenderGetBuffer", KvVadRender, 5},
                    TransientCase{"RenderReleaseBufferFive", "RenderReleaseBuffer", KvVadRender, 5},
                    TransientCase{"CaptureGetBufferFive", "CaptureGetBuffer", KvVadCapture, 5},
                    TransientCase{"CaptureReleaseBufferFive", "CaptureReleaseBuffer", KvVadCapture,
                                  5},
                    TransientCase{"RenderGetBufferErrorOnce", "RenderGetBuffer", KvVadRender, 1,
                                  AUDCLNT_E_BUFFER_ERROR},
                    TransientCase{"RenderGetBufferTooLargeOnce", "RenderGetBuffer", KvVadRender, 1,
                                  AUDCLNT_E_BUFFER_TOO_LARGE},
                    TransientCase{"RenderGetBufferTooLargeFive", "RenderGetBuffer", KvVadRender, 5,
                                  AUDCLNT_E_BUFFER_TOO_LARGE},
                    TransientCase{"RenderReleaseOutOfOrderFive", "RenderReleaseBuffer", KvVadRender,
                                  5, AUDCLNT_E_OUT_OF_ORDER},
                    TransientCase{"RenderReleaseInvalidSizeFive", "RenderReleaseBuffer",
                                  KvVadRender, 5, AUDCLNT_E_INVALID_SIZE},
                    TransientCase{"CaptureGetBufferErrorFive", "CaptureGetBuffer", KvVadCapture, 5,
                                  AUDCLNT_E_BUFFER_ERROR},
                    TransientCase{"CaptureGetOutOfOrderFive", "CaptureGetBuffer", KvVadCapture, 5,
                                  AUDCLNT_E_OUT_OF_ORDER},
                    TransientCase{"CaptureReleaseOutOfOrderFive", "CaptureReleaseBuffer",
                                  KvVadCapture, 5, AUDCLNT_E_OUT_OF_ORDER},
                    TransientCase{"CaptureReleaseInvalidSizeFive", "CaptureReleaseBuffer",
                                  KvVadCapture, 5, AUDCLNT_E_INVALID_SIZE}),
    kv::test::ByLabel());

// A device call that never works again ends streaming: the host is asked to
// reset and told why, and stop and disposeBuffers stay prompt.
class PermanentFaults : public StreamingHost, public testing::WithParamInterface<TransientCase> {};

TEST_P(PermanentFaults, StreamingEndsWithAResetRequestAndAMessage) {
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(6);
    ASSERT_EQ(S_OK, m_device.failFromNowOn(GetParam().call, E_FAIL, GetParam().flow));
    EXPECT_TRUE(WaitFor([&] { return Resets() >= 1; }, milliseconds(3000)));
    const int switches = m_host.Switches();
    Sleep(static_cast<DWORD>(5 * PeriodMs()));
    EXPECT_LE(m_host.Switches(), switches + 1) << "switches went on over a dead device";
    char message[128] = {};
    m_asio->getErrorMessage(message);
    EXPECT_STRNE("", message);
    StopAndDispose();
    Release();
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, PermanentFaults,
    testing::Values(TransientCase{"RenderGetBuffer", "RenderGetBuffer", KvVadRender, 0},
                    TransientCase{"RenderReleaseBuffer", "RenderReleaseBuffer", KvVadRender, 0},
                    TransientCase{"CaptureGetBuffer", "CaptureGetBuffer", KvVadCapture, 0}),
    kv::test::ByLabel());

// A device that lacks some rates: canSampleRate offers the rates both
// directions run, and setSampleRate opens exactly those, while the host holds
// buffers and streams; the host's buffer size stays where the device runs it.
struct RateSetCase {
    const char* label;
    const wchar_t* renderRates;
    const wchar_t* captureRates;
};

class DeviceRates : public StreamingHost, public testing::WithParamInterface<RateSetCase> {};

TEST_P(DeviceRates, CanSampleRateOffersWhatSetSampleRateOpens) {
    const RateSetCase& device = GetParam();
    ConfigureEndpoint(L"Render", L"Rates", device.renderRates);
    if (device.captureRates) {
        ConfigureEndpoint(L"Capture", L"Rates", device.captureRates);
    }
    Open();
    ASSERT_EQ(ASE_OK, m_asio->start());
    AwaitSwitches(4);
    // Both directions run at the one rate the host sets.
    const auto lists = [](const wchar_t* rates, double rate) {
        return !rates || std::wstring(rates).find(std::to_wstring(static_cast<int>(rate))) !=
                             std::wstring::npos;
    };
    bool streaming = true;
    for (const double rate : {44100.0, 88200.0, 96000.0, 176400.0, 192000.0, 48000.0}) {
        const bool offered = m_asio->canSampleRate(rate) == ASE_OK;
        EXPECT_EQ(lists(device.renderRates, rate) && lists(device.captureRates, rate), offered)
            << rate;
        const ASIOError set = m_asio->setSampleRate(rate);
        EXPECT_EQ(offered, set == ASE_OK) << rate << " answered " << set;
        if (set != ASE_OK) {
            continue;
        }
        ASIOSampleRate now = 0;
        EXPECT_EQ(ASE_OK, m_asio->getSampleRate(&now));
        EXPECT_EQ(rate, now);
        // The host's buffers keep their size wherever the device runs that
        // period (its minimum is 3 ms), and streaming goes on; elsewhere the
        // host is asked to reset.
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        const bool runs = m_bufferSize * 1e7 / rate >= 30000;
        EXPECT_EQ(runs, preferred == m_bufferSize) << rate;
        if (!streaming) {
            continue;
        }
        if (runs) {
            AwaitSwitches(m_host.Switches() + 4, milliseconds(2000));
            EXPECT_EQ(0, Resets()) << rate;
        } else {
            EXPECT_TRUE(WaitFor([&] { return Resets() >= 1; }, milliseconds(2000))) << rate;
            streaming = false;
        }
    }
    ASIOSampleRate now = 0;
    EXPECT_EQ(ASE_OK, m_asio->getSampleRate(&now));
    EXPECT_EQ(48000.0, now);
    StopAndDispose();
    Release();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DeviceRates,
    testing::Values(RateSetCase{"No176400", L"44100 48000 88200 96000 192000", nullptr},
                    RateSetCase{"NoHighRates", L"44100 48000", nullptr},
                    RateSetCase{"No44100Family", L"48000 96000 192000", nullptr},
                    RateSetCase{"CaptureLacks176400", L"44100 48000 88200 96000 176400 192000",
                                L"44100 48000 88200 96000 192000"}),
    kv::test::ByLabel());

} // namespace
