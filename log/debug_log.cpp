#include <windows.h>

#include "log/debug_log.h"

#include "log/log_output.h"

#include <share.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kStartMarker[] = "===============Start Loging================";
constexpr char kEndMarker[] = "===============End Loging================";

// Process-wide, shared by every driver object. The switches are read without
// the lock on purpose: a disabled log must cost one test and nothing else.
std::atomic<int> g_enabled{0};
std::atomic<int> g_toFile{0};
std::atomic<int> g_lockReady{0};
CRITICAL_SECTION g_lock;
FILE* g_stream = nullptr;

class LockGuard {
public:
    LockGuard() { EnterCriticalSection(&g_lock); }
    ~LockGuard() { LeaveCriticalSection(&g_lock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

// A named function, not a lambda: on 32-bit the callback must be stdcall,
// which a lambda cannot be converted to.
BOOL CALLBACK InitLock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_lock);
    g_lockReady.store(1);
    return TRUE;
}

void EnsureLock() {
    // The first Init runs on the host's thread during driver construction,
    // before anything logs; later driver objects find the lock ready.
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&once, &InitLock, nullptr, nullptr);
}

// A finished line to the file (opened on first need) or the debugger, with
// the lock held. True when it went into the file, which is then unflushed.
bool WriteLineLocked(const char* line) {
    if (g_toFile.load() == 0) {
        OutputDebugStringA(line);
        return false;
    }
    if (!g_stream) {
        CDebugLog::OpenFile();
    }
    if (!g_stream) {
        return false;
    }
    std::fputs(line, g_stream);
    return true;
}

} // namespace

namespace kv::log {

void LogFileNameFromModulePath(const char* modulePath, char* out, std::size_t outSize) {
    if (outSize == 0) {
        return;
    }
    out[0] = '\0';
    if (!modulePath) {
        return;
    }
    const char* name = std::strrchr(modulePath, '\\');
    name = name ? name + 1 : modulePath;

    std::size_t used = 0;
    while (*name != '\0' && used + 1 < outSize) {
        if (std::strncmp(name, ".exe", 4) == 0) {
            const std::size_t take = (outSize - 1 - used) < 4 ? (outSize - 1 - used) : 4;
            std::memcpy(out + used, ".log", take);
            used += take;
            name += 4;
        } else {
            out[used++] = *name++;
        }
    }
    out[used] = '\0';
}

std::size_t FormatLogLine(char* out, std::size_t outSize, int hour, int minute, int second,
                          int millisecond, const char* message) {
    if (outSize == 0) {
        return 0;
    }
    int stamp =
        std::snprintf(out, outSize, "%02d:%02d:%02d:%03d  ", hour, minute, second, millisecond);
    if (stamp < 0) {
        out[0] = '\0';
        return 0;
    }
    std::size_t used =
        static_cast<std::size_t>(stamp) < outSize ? static_cast<std::size_t>(stamp) : outSize - 1;
    // Room for the message: everything but the line end and the terminator.
    if (used + 2 > outSize) {
        out[used] = '\0';
        return used;
    }
    const std::size_t room = outSize - used - 2;
    const std::size_t length = strnlen(message, room);
    std::memcpy(out + used, message, length);
    used += length;
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

} // namespace kv::log

void CDebugLog::Init(int enabled, int toFile) {
    g_enabled.store(enabled);
    g_toFile.store(toFile);
    EnsureLock();
    if (enabled != 0 && toFile != 0) {
        return;
    }
    LockGuard guard;
    if (g_stream) {
        std::fprintf(g_stream, "%s\n", kEndMarker);
        std::fclose(g_stream);
        g_stream = nullptr;
    }
}

void CDebugLog::OpenFile() {
    char modulePath[kv::log::kMessageBytes] = {};
    GetModuleFileNameA(nullptr, modulePath, kv::log::kFormatBound);

    char name[kv::log::kMessageBytes] = {};
    kv::log::LogFileNameFromModulePath(modulePath, name, sizeof(name));

    char path[kv::log::kMessageBytes + sizeof(kv::log::kLogDirectory)] = {};
    std::snprintf(path, sizeof(path), "%s\\%s", kv::log::kLogDirectory, name);

    // Append, commit on every flush; others may read the file while we write.
    FILE* stream = _fsopen(path, "a+tc", _SH_DENYWR);
    if (!stream) {
        char failure[64 + sizeof(kv::log::kLogDirectory)];
        std::snprintf(failure, sizeof(failure), "CDebugLog::OpenFile %s failed",
                      kv::log::kLogDirectory);
        OutputDebugStringA(failure);
        return;
    }
    g_stream = stream;
    std::fprintf(g_stream, "\n%s\n", kStartMarker);
    std::fflush(g_stream);
}

void CDebugLog::Print(const char* format, ...) {
    if (g_enabled.load(std::memory_order_relaxed) == 0 || g_lockReady.load() == 0) {
        return;
    }
    // A real-time thread's line goes into the ring; it never waits here.
    va_list ringArgs;
    va_start(ringArgs, format);
    const bool queued = kv::log::detail::RealtimePrint(format, ringArgs);
    va_end(ringArgs);
    if (queued) {
        return;
    }

    LockGuard guard;

    char message[kv::log::kMessageBytes] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, kv::log::kFormatBound, format, args);
    va_end(args);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char line[kv::log::kFormatBound];
    kv::log::FormatLogLine(line, sizeof(line), now.wHour, now.wMinute, now.wSecond,
                           now.wMilliseconds, message);
    if (WriteLineLocked(line)) {
        std::fflush(g_stream);
    }
}

namespace kv::log::detail {

bool LogEnabled() {
    return g_enabled.load(std::memory_order_relaxed) != 0 && g_lockReady.load() != 0;
}

LockedLineSink::~LockedLineSink() {
    if (!m_locked) {
        return;
    }
    if (g_stream) {
        std::fflush(g_stream);
    }
    LeaveCriticalSection(&g_lock);
}

void LockedLineSink::Write(const char* line) {
    if (g_lockReady.load() == 0) {
        return;
    }
    if (!m_locked) {
        EnterCriticalSection(&g_lock);
        m_locked = true;
    }
    if (g_enabled.load() == 0) {
        return;
    }
    WriteLineLocked(line);
}

} // namespace kv::log::detail
