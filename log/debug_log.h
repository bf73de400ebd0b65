#pragma once

#include <cstddef>

#include "kv_compiler.h"

// The driver's one diagnostic channel: time-stamped lines appended to
// c:\temp\<host>.log, or handed to the debugger output. Off unless switched on.
class CDebugLog {
public:
    static void Init(int enabled, int toFile);
    static void Print(const char* format, ...) KV_PRINTF_LIKE(1, 2);
    static void OpenFile();
};

namespace kv::log {

constexpr char kLogDirectory[] = "c:\\temp";
constexpr std::size_t kMessageBytes = 999;
// Bound of a formatted message or line, terminating zero included.
constexpr std::size_t kFormatBound = 998;

// The log file's name for a host executable path: the part after the last
// backslash with every ".exe" replaced by ".log" (exact case, left to right).
// Always terminates `out` (a size of 0 writes nothing).
void LogFileNameFromModulePath(const char* modulePath, char* out, std::size_t outSize);

// One log line: "hh:mm:ss:mmm  <message>\n". An overlong message is cut so
// that the line still ends in its line end. Returns the line's length.
std::size_t FormatLogLine(char* out, std::size_t outSize, int hour, int minute, int second,
                          int millisecond, const char* message);

} // namespace kv::log
