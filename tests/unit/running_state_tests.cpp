// The streaming thread's state: how its end reaches a start that waits, a
// join from the thread itself, and a state destroyed while its thread runs.

#include "driver/running_state.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// What a test thread does, and what it saw.
struct Script {
    RunningState* state = nullptr;
    // Answer the start (1 or -1), or end without a word (0).
    int answer = 0;
    // Run until stopped, rather than end at once.
    bool untilStopped = false;
    // Try to join itself, and note whether that returned false at once.
    bool joinItself = false;
    std::atomic<bool> selfJoinRefused{false};
    std::atomic<bool> ended{false};
};

DWORD WINAPI TestEntry(LPVOID parameter) {
    auto* script = static_cast<Script*>(parameter);
    RunningState& state = *script->state;
    state.ThreadBegins();
    const HMODULE module = state.Module();
    if (script->joinItself) {
        script->selfJoinRefused.store(!state.Join(INFINITE));
    }
    if (script->answer != 0) {
        state.AnswerStart(script->answer > 0);
    }
    while (script->untilStopped && state.Started()) {
        WaitForSingleObject(state.StopEvent(), 1000);
    }
    state.ThreadEnds();
    script->ended.store(true);
    FreeLibraryAndExitThread(module, 0);
}

TEST(RunningState, TheThreadsAnswerReachesTheStart) {
    const struct {
        const char* name;
        int answer;
        int expected;
    } cases[] = {
        {"streams run", 1, 1},
        {"nothing can run", -1, -1},
        // A thread that ends by itself must not leave start waiting out its
        // bound, nor believing that the streams run.
        {"ends without a word", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningState state;
        ASSERT_TRUE(state.Ready());
        Script script;
        script.state = &state;
        script.answer = c.answer;
        ASSERT_TRUE(state.Launch(&TestEntry, &script));
        EXPECT_EQ(c.expected, state.WaitForStartAnswer(5000));
        EXPECT_TRUE(state.Join(5000));
        EXPECT_FALSE(state.Started());
        EXPECT_FALSE(state.Running());
    }
}

// A host that stops from inside its callback runs on the thread: waiting
// for itself would never end.
TEST(RunningState, AJoinOnTheThreadItselfReturnsAtOnce) {
    RunningState state;
    Script script;
    script.state = &state;
    script.joinItself = true;
    ASSERT_TRUE(state.Launch(&TestEntry, &script));
    ASSERT_TRUE(state.Join(5000));
    EXPECT_TRUE(script.selfJoinRefused.load());
}

// Destroyed while its thread runs, the state stops the thread and waits for
// it: nothing of it goes while the thread may still read it.
TEST(RunningState, DestroyedWhileRunningStopsAndJoinsTheThread) {
    Script script;
    {
        RunningState state;
        script.state = &state;
        script.untilStopped = true;
        script.answer = 1;
        ASSERT_TRUE(state.Launch(&TestEntry, &script));
        ASSERT_EQ(1, state.WaitForStartAnswer(5000));
        EXPECT_TRUE(state.Started());
        EXPECT_TRUE(state.Running());
    }
    EXPECT_TRUE(script.ended.load());
}

} // namespace
