#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kv::test {

// Runs a case's body up to `attempts` times: `run(attempt)` makes the run,
// then `why()` says why that run does not count (a gap a busy machine cost,
// not the fault under test), or returns an empty string when it does. The
// last attempt counts whatever it says, and a fatal failure ends the retries.
// Every rerun is printed in the test's output, so that a case that passed
// only the second time leaves a trace. Returns the number of reruns.
template <typename Run, typename Why> int Retry(const char* name, int attempts, Run run, Why why) {
    int retries = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        run(attempt);
        if (testing::Test::HasFatalFailure() || attempt + 1 == attempts) {
            break;
        }
        const std::string reason = why();
        if (reason.empty()) {
            break;
        }
        ++retries;
        std::printf("retry %d of %s: %s\n", retries, name, reason.c_str());
        std::fflush(stdout);
    }
    return retries;
}

// The same with one callable, `fn(attempt)`, that runs and returns the
// reason itself.
template <typename Fn> int Retry(const char* name, int attempts, Fn fn) {
    std::string reason;
    return Retry(
        name, attempts, [&](int attempt) { reason = fn(attempt); }, [&] { return reason; });
}

// The reason a run with `gaps` counted gaps does not count, or none.
inline std::string GapsCounted(unsigned gaps) {
    return gaps == 0 ? std::string() : std::to_string(gaps) + " gaps the driver counted";
}

// The current test's full name, for Retry.
inline std::string CurrentTestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

} // namespace kv::test
