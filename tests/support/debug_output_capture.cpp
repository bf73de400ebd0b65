/*
 * Gathers the process's debug-print exceptions as strings. The constructor empties a process-wide
 * list and installs a vectored handler, which appends from whichever thread raised the exception;
 * Lines hands out a copy under the same mutex. List and mutex are shared by all instances, so a
 * second capture clears the first one's lines.
 */
#include <windows.h>

#include "tests/support/debug_output_capture.h"

#include <mutex>

namespace kv::test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
    std::string line(text, length);
    // The length passed counts the terminating zero, which would otherwise end up in the text.
    while (!line.empty() && line.back() == '\0') {
        line.pop_back();
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(line);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

DebugOutputCapture::DebugOutputCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    m_handler = AddVectoredExceptionHandler(1, OnException);
}

DebugOutputCapture::~DebugOutputCapture() {
    RemoveVectoredExceptionHandler(m_handler);
}

std::vector<std::string> DebugOutputCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

} // namespace kv::test
