#pragma once

#include "platform/unique_handle.h"

namespace kv::log {

// Declares the constructing thread real-time for the scope's lifetime: its
// CDebugLog::Print lines are formatted and time-stamped into a ring that a
// writer thread empties, so the thread itself never waits for the log's lock
// or its file, and the lines read exactly as Print's own. The destructor must
// run on the same thread; it returns once every line is written.
//
// One real-time thread at a time. A scope made while another is active, or
// while the log is off, does nothing, and its thread keeps Print's ordinary
// path (a log switched on later is then written from the thread itself).
class RealtimeLogScope {
public:
    RealtimeLogScope();
    ~RealtimeLogScope();
    RealtimeLogScope(const RealtimeLogScope&) = delete;
    RealtimeLogScope& operator=(const RealtimeLogScope&) = delete;

    // Whether this scope registered its thread and runs a writer.
    bool Active() const { return m_writer.Valid(); }

private:
    kv::UniqueHandle m_stop;
    kv::UniqueHandle m_writer;
};

} // namespace kv::log
