#include "tools/kvhost/busy_load.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

// Where each spinning thread leaves its result, so that the compiler cannot
// drop the loop as work nobody reads.
volatile std::uint32_t g_sink = 0;

DWORD WINAPI Spin(void* parameter) {
    const auto& stop = *static_cast<const std::atomic<bool>*>(parameter);
    std::uint32_t x = GetCurrentThreadId();
    while (!stop.load(std::memory_order_relaxed)) {
        // A few microseconds between looks at the flag.
        for (int i = 0; i < 4096; ++i) {
            x = x * 1664525u + 1013904223u;
        }
    }
    g_sink = x;
    return 0;
}

} // namespace

BusyLoad::BusyLoad(int threads) {
    m_threads.reserve(threads > 0 ? static_cast<std::size_t>(threads) : 0);
    for (int i = 0; i < threads; ++i) {
        kv::UniqueHandle thread(CreateThread(nullptr, 0, Spin, &m_stop, 0, nullptr));
        if (!thread) {
            break;
        }
        m_threads.push_back(std::move(thread));
    }
}

BusyLoad::~BusyLoad() {
    m_stop.store(true, std::memory_order_relaxed);
    for (const kv::UniqueHandle& thread : m_threads) {
        WaitForSingleObject(thread.Get(), INFINITE);
    }
}

void PrintLoad(int asked, int running) {
    if (asked <= 0) {
        return;
    }
    std::printf("load:            %d busy threads", running);
    if (running != asked) {
        std::printf(" (%d asked; the system refused the rest)", asked);
    }
    std::printf("\n");
}
