#include <windows.h>

#include "log/realtime_log.h"

#include "log/log_output.h"
#include "log/log_ring.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace {

// A start-up burst of the streaming thread is a few dozen lines; a writer held
// up by a slow flush for tens of milliseconds still finds room.
constexpr std::uint32_t kRecords = 512;
// The writer looks at the ring this often rather than being woken per line:
// under Wine every SetEvent is a round trip to the wine server, which
// serialises the requests of every thread on the machine, and the producer
// must not queue behind them.
constexpr DWORD kPollMs = 5;
constexpr DWORD kJoinMs = 5000;

kv::log::LogRecord g_records[kRecords];
// Constant-initialised: nothing runs at load.
kv::log::LogRing g_ring(g_records, kRecords);

// The registered real-time thread's id; 0 for none (no thread has id 0).
// Process-wide rather than thread_local, which MinGW emulates with heap
// blocks that Wine never gives back.
std::atomic<DWORD> g_realtimeThread{0};
// From a scope's start until its writer has ended: a writer that outlived
// its join still owns the ring's consumer side, so no second one may start.
std::atomic<bool> g_writerAlive{false};
// The writer's own reference on this module, dropped as it exits.
HMODULE g_writerModule = nullptr;

DWORD WINAPI WriterMain(void* stopEvent) {
    HMODULE module = g_writerModule;
    for (;;) {
        const DWORD woke = WaitForSingleObject(static_cast<HANDLE>(stopEvent), kPollMs);
        const bool stopping = woke != WAIT_TIMEOUT;
        {
            kv::log::detail::LockedLineSink sink;
            kv::log::DrainLogRing(g_ring, sink);
            // The producer has unregistered before stop is set: nothing
            // follows, and drops no line carried are reported now.
            if (stopping) {
                kv::log::ReportTrailingDrops(g_ring, sink);
            }
        }
        if (stopping) {
            break;
        }
    }
    g_writerAlive.store(false, std::memory_order_release);
    FreeLibraryAndExitThread(module, 0);
}

} // namespace

namespace kv::log {

RealtimeLogScope::RealtimeLogScope() {
    if (!detail::LogEnabled()) {
        return;
    }
    bool idle = false;
    if (!g_writerAlive.compare_exchange_strong(idle, true)) {
        return;
    }
    // The writer keeps the module loaded while it runs, even past a join
    // that timed out.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&WriterMain), &module)) {
        g_writerAlive.store(false);
        return;
    }
    m_stop.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (m_stop) {
        g_writerModule = module;
        m_writer.Reset(CreateThread(nullptr, 0, &WriterMain, m_stop.Get(), 0, nullptr));
    }
    if (!m_writer) {
        m_stop.Reset();
        FreeLibrary(module);
        g_writerAlive.store(false);
        return;
    }
    g_realtimeThread.store(GetCurrentThreadId(), std::memory_order_release);
}

RealtimeLogScope::~RealtimeLogScope() {
    if (!m_writer) {
        return;
    }
    // From here this thread's lines take the locked path again, so the ring
    // receives nothing more and the writer can empty it for good.
    g_realtimeThread.store(0, std::memory_order_release);
    SetEvent(m_stop.Get());
    if (WaitForSingleObject(m_writer.Get(), kJoinMs) != WAIT_OBJECT_0) {
        // Still writing: it keeps waiting on its stop event, which must not
        // be closed (and its handle value reused) under it.
        m_stop.Release();
    }
}

namespace detail {

bool RealtimePrint(const char* format, va_list args) {
    if (g_realtimeThread.load(std::memory_order_acquire) != GetCurrentThreadId()) {
        return false;
    }
    LogRecord* record = g_ring.Claim();
    if (!record) {
        return true;
    }
    // The clock GetLocalTime reads, without its time-zone conversion (which
    // takes a lock under Wine); the writer converts.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    record->fileTime = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // MinGW's C++ mode formats with its own __mingw_vsnprintf, which writes
    // straight into the buffer and takes no lock for integer, character,
    // string and pointer conversions. Floating-point conversions (its gdtoa
    // guards a shared pool with a critical section), %ls/%lc (wcrtomb), %m
    // (strerror) and the ' flag (localeconv) do reach shared state, so lines
    // from real-time threads use none of them.
    std::vsnprintf(record->text, sizeof(record->text), format, args);
    g_ring.Publish();
    return true;
}

} // namespace detail

} // namespace kv::log
