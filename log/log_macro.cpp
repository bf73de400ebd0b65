#include "log/log_macro.h"

#include "log/debug_log.h"
#include "log/log_output.h"

#include <cstdarg>
#include <cstdio>

namespace kv::log {

void PrintAt(int line, const char* name) {
    CDebugLog::Print("%s %d", name, line);
}

void PrintAt(int line, const char* name, const char* format, ...) {
    // A switched-off log costs the one test, as Print's own does.
    if (!detail::LogEnabled()) {
        return;
    }
    // The same bound Print formats into, so a long line is cut where it was.
    char message[kMessageBytes] = {};
    const int prefix = std::snprintf(message, kFormatBound, "%s %d ", name, line);
    if (prefix > 0 && static_cast<std::size_t>(prefix) < kFormatBound - 1) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message + prefix, kFormatBound - static_cast<std::size_t>(prefix), format,
                       args);
        va_end(args);
    }
    CDebugLog::Print("%s", message);
}

} // namespace kv::log
