#pragma once

#include "log/log_ring.h"

#include <cstdarg>

// Between the log's two ways in: Print's own locked path and the ring that
// real-time threads fill. Not for use outside the log.
namespace kv::log::detail {

bool LogEnabled();

// Finished lines written where Print writes them (the file, opened on first
// need, or the debugger). The log's lock is taken at the first line and held
// until the sink goes, when the file is flushed once. Lines are discarded
// while the log is off, so a late batch cannot reopen a file Init closed.
class LockedLineSink final : public LineSink {
public:
    LockedLineSink() = default;
    LockedLineSink(const LockedLineSink&) = delete;
    LockedLineSink& operator=(const LockedLineSink&) = delete;
    ~LockedLineSink() override;
    void Write(const char* line) override;

private:
    bool m_locked = false;
};

// Print's turn-off for the registered real-time thread. True when the caller
// is that thread: its line then went into the ring, or was counted as
// dropped. False for every other thread, which takes the locked path.
bool RealtimePrint(const char* format, va_list args);

} // namespace kv::log::detail
