#pragma once

#include "platform/unique_handle.h"

#include <atomic>
#include <vector>

// Threads that keep cores busy with ordinary work for as long as the object
// lives, so that a run shows what a driver does on a loaded machine: normal
// priority, arithmetic only, nothing allocated or locked while they spin.
class BusyLoad {
public:
    explicit BusyLoad(int threads);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    // Threads actually started: fewer when the system refused some.
    int Running() const { return static_cast<int>(m_threads.size()); }

private:
    std::atomic<bool> m_stop{false};
    std::vector<kv::UniqueHandle> m_threads;
};

// The report's "load:" line, printed when busy threads were asked for.
void PrintLoad(int asked, int running);
