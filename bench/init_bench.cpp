// What a host waits for when it opens the driver: init, and start to the
// first bufferSwitch, on the virtual device, each the median of several
// runs on a fresh driver object. With the device's call counts of one init
// beside them, which show the work init asks of the endpoints (clients
// activated, Initialize calls, property reads).
//
//   init_bench [runs]

#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/scripted_host.h"
#include "tests/support/registry_sandbox.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <algorithm>
#include <array>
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

double Ms(LONGLONG ticks) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Run {
    double initMs = 0;
    double firstSwitchMs = 0;
    bool ok = false;
};

Run OpenOnce(kv::vad::VirtualEndpointSource& source) {
    Run run;
    // The host answers no message: only the time to the first switch counts.
    kv::test::ScriptedHost host(false);
    std::atomic<LONGLONG> firstSwitch{0};
    host.onSwitch = [&](std::int32_t) {
        LONGLONG expected = 0;
        firstSwitch.compare_exchange_strong(expected, Now());
    };
    auto* driver = kv::test::MakeDriver(source);
    const LONGLONG begin = Now();
    const bool opened = driver->init(nullptr) == ASIOTrue;
    run.initMs = Ms(Now() - begin);
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    std::int32_t inputs = 0, outputs = 0;
    if (opened && driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK &&
        driver->getChannels(&inputs, &outputs) == ASE_OK) {
        std::vector<ASIOBufferInfo> buffers;
        for (std::int32_t c = 0; c < outputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
        }
        for (std::int32_t c = 0; c < inputs; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        if (driver->createBuffers(buffers.data(), static_cast<std::int32_t>(buffers.size()),
                                  preferred, host.Callbacks()) == ASE_OK) {
            firstSwitch = 0;
            const LONGLONG started = Now();
            if (driver->start() == ASE_OK) {
                while (firstSwitch.load() == 0 && Ms(Now() - started) < 2000) {
                    Sleep(0);
                }
                run.firstSwitchMs = Ms(firstSwitch.load() - started);
                run.ok = firstSwitch.load() != 0;
                driver->stop();
            }
            driver->disposeBuffers();
        }
    }
    driver->NonDelegatingRelease();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = std::max(argc > 1 ? std::atoi(argv[1]) : 15, 1);
    kv::test::RegistrySandbox sandbox;
    kv::vad::VirtualAudioSystem system{kv::vad::SystemConfig{}};
    kv::vad::VirtualEndpointSource source(system);

    // One run first, counted: the device calls of one init and start.
    // When each kind of call came first and last, from the driver's
    // creation: where init spends its time.
    std::array<unsigned, kv::vad::kCallCount> counts{};
    std::array<LONGLONG, kv::vad::kCallCount> firstAt{};
    std::array<LONGLONG, kv::vad::kCallCount> lastAt{};
    std::atomic<bool> counting{true};
    const LONGLONG origin = Now();
    system.SetCallHook([&](kv::vad::Call call, kv::vad::Flow) {
        if (counting) {
            const auto k = static_cast<std::size_t>(call);
            const LONGLONG at = Now() - origin;
            firstAt[k] = counts[k]++ == 0 ? at : firstAt[k];
            lastAt[k] = at;
        }
    });
    const Run first = OpenOnce(source);
    counting = false;
    std::printf("first run: init %.2f ms, start to first switch %.2f ms\n", first.initMs,
                first.firstSwitchMs);
    std::printf("device calls of one init, createBuffers, start and stop (count, first .. last):");
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] != 0) {
            std::printf("\n  %-28s %5u  %7.2f .. %7.2f ms",
                        kv::vad::CallName(static_cast<kv::vad::Call>(i)), counts[i], Ms(firstAt[i]),
                        Ms(lastAt[i]));
        }
    }
    std::printf("\n");

    std::vector<double> inits, switches;
    for (int k = 0; k < runs; ++k) {
        const Run run = OpenOnce(source);
        inits.push_back(run.initMs);
        if (run.ok) {
            switches.push_back(run.firstSwitchMs);
        }
    }
    std::printf("%d runs: init median %.2f ms (min %.2f, max %.2f); start to first switch "
                "median %.2f ms (%zu runs)\n",
                runs, Median(inits), *std::min_element(inits.begin(), inits.end()),
                *std::max_element(inits.begin(), inits.end()), Median(switches), switches.size());
    return first.ok ? 0 : 1;
}
