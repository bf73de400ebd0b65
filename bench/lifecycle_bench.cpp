// What a host waits for around streaming: init on a fresh driver object,
// and from start to the first bufferSwitch, on the virtual device with its
// default endpoints, over several rounds; the medians and the extremes.
//
//   lifecycle_bench [rounds]
//
// Each round is a host's whole session: construction, init, the queries a
// host makes, createBuffers for every channel, start, the first switch,
// stop, disposeBuffers and the last Release.

#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/registry_sandbox.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double Milliseconds(LONGLONG ticks) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(f.QuadPart);
}

std::atomic<LONGLONG> g_firstSwitch{0};

void STDMETHODCALLTYPE OnBufferSwitch(std::int32_t, ASIOBool) {
    LONGLONG none = 0;
    g_firstSwitch.compare_exchange_strong(none, Now());
}
void STDMETHODCALLTYPE OnSampleRateChanged(ASIOSampleRate) {}
std::int32_t STDMETHODCALLTYPE OnMessage(std::int32_t, std::int32_t, void*, double*) {
    return 0;
}
ASIOTime* STDMETHODCALLTYPE OnBufferSwitchTimeInfo(ASIOTime*, std::int32_t, ASIOBool) {
    return nullptr;
}
ASIOCallbacks g_callbacks{&OnBufferSwitch, &OnSampleRateChanged, &OnMessage,
                          &OnBufferSwitchTimeInfo};

struct Figures {
    std::vector<double> init;
    std::vector<double> firstSwitch;
};

// One host session; false when the driver did not stream.
bool Round(kv::vad::VirtualEndpointSource& source, Figures& figures) {
    DriverSeams seams = DriverSeams::System();
    seams.endpoints = &source;
    auto* driver = new KorvanASIO2(nullptr, seams);
    driver->NonDelegatingAddRef();
    bool streamed = false;
    const LONGLONG beforeInit = Now();
    const bool initialised = driver->init(nullptr) == ASIOTrue;
    const LONGLONG afterInit = Now();
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    std::int32_t inputs = 0, outputs = 0;
    if (initialised && driver->getChannels(&inputs, &outputs) == ASE_OK &&
        driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK) {
        std::vector<ASIOBufferInfo> buffers;
        for (std::int32_t c = 0; c < outputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (std::int32_t c = 0; c < inputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        if (driver->createBuffers(buffers.data(), static_cast<std::int32_t>(buffers.size()),
                                  preferred, &g_callbacks) == ASE_OK) {
            g_firstSwitch = 0;
            const LONGLONG beforeStart = Now();
            if (driver->start() == ASE_OK) {
                for (int waited = 0; g_firstSwitch.load() == 0 && waited < 2000; ++waited) {
                    Sleep(1);
                }
                const LONGLONG first = g_firstSwitch.load();
                if (first != 0) {
                    figures.init.push_back(Milliseconds(afterInit - beforeInit));
                    figures.firstSwitch.push_back(Milliseconds(first - beforeStart));
                    streamed = true;
                }
                driver->stop();
            }
            driver->disposeBuffers();
        }
    }
    driver->NonDelegatingRelease();
    return streamed;
}

void Print(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-28s median %7.2f ms  min %7.2f ms  max %7.2f ms  (%zu rounds)\n", what,
                values[values.size() / 2], values.front(), values.back(), values.size());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    kv::test::RegistrySandbox sandbox;
    kv::vad::SystemConfig config;
    kv::vad::VirtualAudioSystem system(config);
    kv::vad::VirtualEndpointSource source(system);
    Figures figures;
    // The first round loads what every later one finds loaded; it is not
    // counted.
    Figures warmup;
    Round(source, warmup);
    for (int i = 0; i < rounds; ++i) {
        if (!Round(source, figures)) {
            std::fprintf(stderr, "lifecycle_bench: round %d did not stream\n", i);
            return 1;
        }
    }
    Print("init", figures.init);
    Print("start to first bufferSwitch", figures.firstSwitch);
    return 0;
}
