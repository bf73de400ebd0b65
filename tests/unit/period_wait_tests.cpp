/*
 * Checks how PeriodWait turns stream events into periods, using real Windows events and short real
 * waits. The fixture registers render as stream 0 and capture as stream 1; the tests signal them,
 * then read the result and Stalled. A period normally takes both signals. Render sets the clock,
 * while a silent capture is given up after one slice.
 */
#include <windows.h>

#include "common/unique_handle.h"
#include "driver/period_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single wait, in milliseconds, before the callback is asked; the time limits in the tests
// scale with it.
constexpr DWORD kSliceMs = 30;

kv::UniqueHandle AutoEvent() {
    // Auto-reset: a successful wait takes the signal, so each period needs a new SetEvent.
    return kv::UniqueHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

// Two streams and a stop event, as the streaming thread has them.
class PeriodWaitTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_wait.AddStream(m_render.Get()));
        ASSERT_TRUE(m_wait.AddStream(m_capture.Get()));
    }

    PeriodWait::Result Wait(bool keepGoing = true) {
        return m_wait.Wait([keepGoing] { return keepGoing; });
    }

    kv::UniqueHandle m_stop{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    kv::UniqueHandle m_render = AutoEvent();
    kv::UniqueHandle m_capture = AutoEvent();
    // Has to stay below m_stop: members are initialised in order of declaration, and this one
    // takes its handle.
    PeriodWait m_wait{m_stop.Get(), kSliceMs};
};

TEST_F(PeriodWaitTest, APeriodNeedsBothStreams) {
    SetEvent(m_render.Get());
    SetEvent(m_capture.Get());
    EXPECT_EQ(PeriodWait::Result::Period, Wait());
    EXPECT_FALSE(m_wait.Stalled(0));
    EXPECT_FALSE(m_wait.Stalled(1));
    // Both events were taken: the next period needs both again.
    SetEvent(m_render.Get());
    const auto begin = Clock::now();
    EXPECT_EQ(PeriodWait::Result::Period, Wait());
    // Capture is waited for until the slice runs out; 25 ms instead of 30 allows for coarse
    // timers.
    EXPECT_GE(Clock::now() - begin, milliseconds(kSliceMs - 5));
    EXPECT_TRUE(m_wait.Stalled(1));
}

TEST_F(PeriodWaitTest, StopEndsAnyWaitAtOnceAndSoDoesTheCaller) {
    SetEvent(m_stop.Get());
    EXPECT_EQ(PeriodWait::Result::Stop, Wait());
    // The stop event is manual-reset and would otherwise end the next wait too.
    ResetEvent(m_stop.Get());
    // Nothing signals: the caller is asked after one slice.
    const auto begin = Clock::now();
    EXPECT_EQ(PeriodWait::Result::Stop, Wait(false));
    EXPECT_LT(Clock::now() - begin, milliseconds(kSliceMs * 5));
}

TEST_F(PeriodWaitTest, ASilentStreamStopsKeepingTimeUntilItSignalsAgain) {
    // Capture falls silent: after one slice render alone makes the period.
    SetEvent(m_render.Get());
    EXPECT_EQ(PeriodWait::Result::Period, Wait());
    EXPECT_TRUE(m_wait.Stalled(1));
    for (int period = 0; period < 3; ++period) {
        SetEvent(m_render.Get());
        const auto begin = Clock::now();
        EXPECT_EQ(PeriodWait::Result::Period, Wait());
        // Less than 15 ms is half a slice, so the stalled capture is no longer waited for.
        EXPECT_LT(Clock::now() - begin, milliseconds(kSliceMs / 2)) << "period " << period;
    }
    // It signals again and keeps time from the next period on.
    SetEvent(m_capture.Get());
    SetEvent(m_render.Get());
    EXPECT_EQ(PeriodWait::Result::Period, Wait());
    EXPECT_FALSE(m_wait.Stalled(1));
}

TEST_F(PeriodWaitTest, TheClockIsWaitedForSliceBySlice) {
    SetEvent(m_capture.Get());
    std::thread late([&] {
        Sleep(kSliceMs * 3);
        SetEvent(m_render.Get());
    });
    int asked = 0;
    const PeriodWait::Result result = m_wait.Wait([&] {
        ++asked;
        return true;
    });
    late.join();
    EXPECT_EQ(PeriodWait::Result::Period, result);
    // Render signals after about three slices of 30 ms; asking for two leaves room for scheduling.
    EXPECT_GE(asked, 2);
    EXPECT_FALSE(m_wait.Stalled(0));
}

TEST(PeriodWait, ABrokenHandleFailsTheWaitInsteadOfSpinning) {
    kv::UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    PeriodWait wait(stop.Get(), kSliceMs);
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(wait.AddStream(closed));
    // The handle was valid when it was added and breaks only now. The callback keeps answering
    // true, so a failure taken for a timeout would loop forever.
    CloseHandle(closed);
    EXPECT_EQ(PeriodWait::Result::Failed, wait.Wait([] { return true; }));
    EXPECT_FALSE(wait.AddStream(nullptr));
}

} // namespace
