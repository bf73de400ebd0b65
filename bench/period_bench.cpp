// The streaming thread's own cost per period: the driver on the virtual
// device at a 2 ms period, a host whose bufferSwitch does nothing but note
// its own time, and the thread's CPU time over many periods. What the thread
// spent outside the host's callback, divided by the periods, is the driver's
// work per period (its copies, its bookkeeping, its device calls and its
// wake-ups), printed as a fraction of the period.
//
//   period_bench [seconds]
//
// Three figures. The driver's work per period alone: both copies
// (DrainCapture, FillInputHalf, LoadRenderData) on the initialised driver, against
// services that hand out a buffer and do nothing else, with memcpy of the
// same device bytes beside it. The copy section: wall time from the render
// GetBuffer the thread makes at the device's event to the next bufferSwitch,
// which holds both copies, the capture packets taken and the device calls
// they make (the virtual device notes when the GetBuffer arrives). The
// thread's CPU time outside bufferSwitch: everything, the waits' own system
// calls included (costly under Wine, where every wait is a server round trip),
// from GetThreadTimes, whose resolution is the system tick; the run is long
// enough (default 10 s, 5000 periods) that a tick is far below 1 % of it.

#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "settings/registry.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/scripted_host.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double Seconds(LONGLONG ticks) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return static_cast<double>(ticks) / static_cast<double>(frequency);
}

// 100-ns units of user and kernel time of the calling thread.
ULONGLONG ThreadCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    const auto value = [](const FILETIME& t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return value(kernel) + value(user);
}

// What the host measures from inside its switch hook: between a start and
// an end switch, the thread's CPU time and the time spent inside the hook.
// The scripted host's own record of each switch, made before the hook runs,
// counts as the thread's time outside the callback: a clock read and a few
// stores a period.
struct Timing {
    int warmup = 0;
    int measured = 0;
    int switches = 0;
    ULONGLONG cpuAtStart = 0;
    ULONGLONG cpuAtEnd = 0;
    LONGLONG wallAtStart = 0;
    LONGLONG wallAtEnd = 0;
    LONGLONG inCallback = 0;
    // Copy sections: from the render GetBuffer the thread makes when the
    // device's event comes to the entry of the next callback.
    LONGLONG lastExit = 0;
    std::atomic<LONGLONG> lastGetBuffer{0};
    LONGLONG copyTotal = 0;
    LONGLONG copyMax = 0;
    int copies = 0;
    std::atomic<bool> done{false};

    void Switch() {
        const LONGLONG entry = Now();
        const int k = switches;
        if (k == warmup) {
            cpuAtStart = ThreadCpu();
            wallAtStart = Now();
        } else if (k == warmup + measured) {
            cpuAtEnd = ThreadCpu();
            wallAtEnd = Now();
            done = true;
        }
        const bool measuring = k >= warmup && k < warmup + measured;
        const LONGLONG getBuffer = lastGetBuffer.load();
        if (measuring && lastExit != 0 && getBuffer > lastExit) {
            const LONGLONG section = entry - getBuffer;
            copyTotal += section;
            copyMax = section > copyMax ? section : copyMax;
            ++copies;
        }
        switches = k + 1;
        const LONGLONG exit = Now();
        if (measuring) {
            inCallback += exit - entry;
        }
        lastExit = exit;
    }
};

Timing g_timing;

// Device services that cost nothing: one buffer, handed out every time.
class StubRender final : public IAudioRenderClient {
public:
    explicit StubRender(std::vector<BYTE>& buffer) : m_buffer(buffer) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32, BYTE** data) override {
        *data = m_buffer.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32, DWORD) override { return S_OK; }

private:
    std::vector<BYTE>& m_buffer;
};

class StubCapture final : public IAudioCaptureClient {
public:
    StubCapture(std::vector<BYTE>& buffer, UINT32 frames) : m_buffer(buffer), m_frames(frames) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // One packet per period, as a device delivers them: every other call
    // finds the device empty.
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                        UINT64*) override {
        m_ready = !m_ready;
        if (!m_ready) {
            *data = nullptr;
            *frames = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        *data = m_buffer.data();
        *frames = m_frames;
        *flags = 0;
        if (position) {
            *position = m_position;
        }
        m_position += m_frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        *frames = m_frames;
        return S_OK;
    }

private:
    std::vector<BYTE>& m_buffer;
    UINT32 m_frames;
    bool m_ready = false;
    UINT64 m_position = 0;
};

using CopyFunction = void* (*)(void*, const void*, std::size_t);
CopyFunction volatile g_memcpy = std::memcpy;

// Best of several runs of `repeat` periods' copies, in seconds per period.
template <typename Work> double BestPerPeriod(Work work, int repeat) {
    double best = 1e9;
    for (int run = 0; run < 15; ++run) {
        const LONGLONG begin = Now();
        for (int i = 0; i < repeat; ++i) {
            work();
        }
        const double perPeriod = Seconds(Now() - begin) / repeat;
        best = perPeriod < best ? perPeriod : best;
    }
    return best;
}

// Both copies of one period on the driver as init left it, against memcpy of
// the device bytes of both directions.
void TimeCopies(KorvanASIO2& driver, double periodSeconds) {
    const KorvanASIO2::State state = driver.Snapshot();
    const std::size_t renderBytes =
        std::size_t{state.outputBufferFrames} * state.outputFormat.Format.nBlockAlign;
    const std::size_t captureBytes =
        std::size_t{state.inputBufferFrames} * state.inputFormat.Format.nBlockAlign;
    std::vector<BYTE> renderBuffer(renderBytes + 64);
    std::vector<BYTE> captureBuffer(captureBytes + 64, 0x11);
    StubRender render(renderBuffer);
    StubCapture capture(captureBuffer, state.inputBufferFrames);
    constexpr int kRepeat = 2000;
    driver.StartCaptureTimeline();
    kv::engine::RoutineConfig config;
    config.periodFrames = state.outputBufferFrames;
    config.capturePeriodFrames = state.inputBufferFrames;
    config.rate = state.outputFormat.Format.nSamplesPerSec;
    config.render = config.capture = true;
    kv::engine::PeriodRoutine routine(config);
    std::int64_t captured = 0;
    const double driverTime = BestPerPeriod(
        [&] {
            driver.DrainCapture(&capture, routine);
            driver.FillInputHalf(0, captured);
            captured += state.inputBufferFrames;
            driver.LoadRenderData(&render, 0);
        },
        kRepeat);
    std::vector<BYTE> a(renderBytes + captureBytes), b(renderBytes + captureBytes);
    const double memcpyTime =
        BestPerPeriod([&] { g_memcpy(b.data(), a.data(), a.size()); }, kRepeat);
    std::printf("driver copies: %.3f us per period = %.4f %% of the period; memcpy of the same "
                "%zu bytes %.3f us (ratio %.2f)\n",
                driverTime * 1e6, 100.0 * driverTime / periodSeconds, a.size(), memcpyTime * 1e6,
                memcpyTime / driverTime);
}

int Run(double seconds) {
    kv::test::RegistrySandbox sandbox;
    const DWORD preferredMs = 2;
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, preferredMs);

    kv::vad::SystemConfig config;
    for (kv::vad::EndpointConfig* endpoint : {&config.render, &config.capture}) {
        endpoint->minimumPeriod = kv::vad::kHnsPerMs;
    }
    kv::vad::VirtualAudioSystem system(config);
    kv::vad::VirtualEndpointSource source(system);
    system.SetCallHook([](kv::vad::Call call, kv::vad::Flow) {
        if (call == kv::vad::Call::RenderGetBuffer) {
            g_timing.lastGetBuffer = Now();
        }
    });
    // A host that answers no asioMessage selector and writes nothing.
    kv::test::ScriptedHost host(false);
    host.onSwitch = [](std::int32_t) { g_timing.Switch(); };
    auto* driver = kv::test::MakeDriver(source);
    int status = 1;
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASIOSampleRate rate = 0;
    std::int32_t inputs = 0, outputs = 0;
    if (driver->init(nullptr) != ASIOTrue ||
        driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
        driver->getSampleRate(&rate) != ASE_OK ||
        driver->getChannels(&inputs, &outputs) != ASE_OK) {
        std::fprintf(stderr, "period_bench: the driver did not open the virtual device\n");
    } else {
        const double periodSeconds = preferred / rate;
        g_timing.warmup = static_cast<int>(0.5 / periodSeconds);
        g_timing.measured = static_cast<int>(seconds / periodSeconds);

        std::vector<ASIOBufferInfo> buffers;
        for (std::int32_t c = 0; c < outputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (std::int32_t c = 0; c < inputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        const bool created =
            driver->createBuffers(buffers.data(), static_cast<std::int32_t>(buffers.size()),
                                  preferred, host.Callbacks()) == ASE_OK;
        if (created) {
            TimeCopies(*driver, periodSeconds);
        }
        if (created && driver->start() == ASE_OK) {
            const double limit = seconds * 3 + 10;
            const LONGLONG begin = Now();
            while (!g_timing.done && Seconds(Now() - begin) < limit) {
                Sleep(50);
            }
            driver->stop();
            driver->disposeBuffers();
        }
        if (!g_timing.done) {
            std::fprintf(stderr, "period_bench: only %d of %d periods ran\n", host.Switches(),
                         g_timing.warmup + g_timing.measured);
        } else {
            const double wall = Seconds(g_timing.wallAtEnd - g_timing.wallAtStart);
            const double cpu = static_cast<double>(g_timing.cpuAtEnd - g_timing.cpuAtStart) * 1e-7;
            const double driverCpu = cpu - Seconds(g_timing.inCallback);
            const double perPeriod = driverCpu / g_timing.measured;
            std::printf("period: %d frames at %.0f Hz (%.3f ms), %d in + %d out channels\n",
                        preferred, rate, periodSeconds * 1e3, inputs, outputs);
            std::printf("periods measured: %d in %.2f s (device clock %.2f s)\n", g_timing.measured,
                        wall, g_timing.measured * periodSeconds);
            if (g_timing.copies > 0) {
                const double mean = Seconds(g_timing.copyTotal) / g_timing.copies;
                std::printf("copy section: %.2f us mean = %.3f %% of the period, %.2f us max\n",
                            mean * 1e6, 100.0 * mean / periodSeconds,
                            Seconds(g_timing.copyMax) * 1e6);
            }
            std::printf("thread CPU outside bufferSwitch: %.2f us per period = %.3f %% of the "
                        "period\n",
                        perPeriod * 1e6, 100.0 * perPeriod / periodSeconds);
            status = 0;
        }
    }
    driver->NonDelegatingRelease();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    return Run(seconds > 0 ? seconds : 10.0);
}
