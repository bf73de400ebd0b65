#pragma once

#include <windows.h>

#include <chrono>

namespace kv::test {

// Polls `done` every millisecond until it holds or `limit` has passed; false
// on the timeout. For tests that wait on another thread's progress.
template <typename Predicate> bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

} // namespace kv::test
