#include <windows.h>

#include "log/log_ring.h"

#include "log/debug_log.h"

#include <cstdio>

namespace {

// The line Print writes, for a moment given as a UTC file time: the same
// local clock reading GetLocalTime gives at that moment.
void WriteStamped(kv::log::LineSink& sink, std::uint64_t fileTime, const char* message) {
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(fileTime);
    utc.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    FILETIME local;
    SYSTEMTIME now = {};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &now)) {
        GetLocalTime(&now);
    }
    char line[kv::log::kFormatBound];
    kv::log::FormatLogLine(line, sizeof(line), now.wHour, now.wMinute, now.wSecond,
                           now.wMilliseconds, message);
    sink.Write(line);
}

void WriteDropped(kv::log::LineSink& sink, std::uint64_t fileTime, std::uint32_t dropped) {
    char message[64];
    std::snprintf(message, sizeof(message), "CDebugLog::Realtime %u lines dropped",
                  static_cast<unsigned>(dropped));
    WriteStamped(sink, fileTime, message);
}

} // namespace

namespace kv::log {

std::size_t DrainLogRing(LogRing& ring, LineSink& sink) {
    std::size_t written = 0;
    while (const LogRecord* record = ring.Front()) {
        // The drop happened just before this line was made.
        if (record->droppedBefore != 0) {
            WriteDropped(sink, record->fileTime, record->droppedBefore);
            ++written;
        }
        WriteStamped(sink, record->fileTime, record->text);
        ++written;
        ring.Pop();
    }
    return written;
}

std::size_t ReportTrailingDrops(LogRing& ring, LineSink& sink) {
    const std::uint32_t dropped = ring.TakeTrailingDrops();
    if (dropped == 0) {
        return 0;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    WriteDropped(sink, (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime,
                 dropped);
    return 1;
}

} // namespace kv::log
