/*
 * Checks how a running stream's clock ticks, signals the client's event and ends with its client.
 * Every case gets a fresh device from the DeviceTest fixture and starts its streams through Start;
 * the timing cases then compare what reaches the event with the tick count from ActiveStreamStats.
 * Cases that need exact counts put the clock in manual mode before the stream starts and advance
 * it with Step, while the others run in real time and work with tolerances and timeouts.
 */
#include "tests/virtual_device/device_test_support.h"

#include <tlhelp32.h>

#include <chrono>

namespace kv::vad::test {
namespace {

using Clock = std::chrono::steady_clock;

// A thread snapshot covers the whole system whatever process id is passed, so the owner filter
// does the selecting. Thread32First fails unless dwSize is set beforehand.
unsigned ThreadsOfThisProcess() {
    kv::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    unsigned count = 0;
    for (BOOL more = Thread32First(snapshot.Get(), &entry); more;
         more = Thread32Next(snapshot.Get(), &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    return count;
}

class DeviceClock : public DeviceTest {
protected:
    DeviceClock() : DeviceTest(Unaligned()) {}
};

// 3.5 ms is no whole number of milliseconds: a clock that waited whole
// milliseconds per period, or rounded each period, would be off by an eighth.
TEST_F(DeviceClock, PacesPeriodsFromItsOwnThreadWithoutDrift) {
    // 3.5 ms at 48 kHz is 168 frames, a whole number, so the period itself needs no rounding.
    constexpr REFERENCE_TIME kPeriod = 35000;
    Running stream = Start(Flow::Render, kPeriod, Stereo());
    const auto begin = Clock::now();
    unsigned events = 0;
    while (Clock::now() - begin < std::chrono::milliseconds(1200)) {
        // The timeout lets the loop reach its time check even if no event ever comes.
        if (WaitForSingleObject(stream.event.Get(), 200) == WAIT_OBJECT_0) {
            ++events;
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
    const UINT64 ticks = m_system->ActiveStreamStats(Flow::Render)->ticks;
    // One period is 3500 microseconds, so 1.2 s gives about 343 ticks with a tolerance of about
    // 16. Periods stretched to 4 ms would give 300 and fail.
    const double expected = static_cast<double>(elapsed) / 3500.0;
    EXPECT_NEAR(static_cast<double>(ticks), expected, expected * 0.04 + 2);
    // Events coalesce when the waiter is late, never the other way round.
    EXPECT_LE(events, ticks);
    EXPECT_GT(events, ticks / 2);
}

TEST_F(DeviceClock, InManualModeOnlyStepsTick) {
    m_system->SetClockMode(ClockMode::Manual);
    Running stream = Start(Flow::Capture, 100000, Stereo());
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 60), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Capture)->ticks, 0u);
    // The result is 1 for two periods on one stream, and 0 below where there is no stream, so it
    // does not count periods.
    EXPECT_EQ(m_system->Step(Flow::Capture, 2), 1u);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Capture)->ticks, 2u);
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 0), WAIT_OBJECT_0);
    // Nothing to step on an endpoint without a stream.
    EXPECT_EQ(m_system->Step(Flow::Render), 0u);
}

TEST_F(DeviceClock, CanBeStoppedAndRestarted) {
    Running stream = Start(Flow::Render, 50000, Stereo());
    ASSERT_EQ(WaitForSingleObject(stream.event.Get(), 1000), WAIT_OBJECT_0);
    m_system->SetClockMode(ClockMode::Manual);
    // A tick already under way may still land after the mode change; four 5 ms periods pass before
    // the reference count is read.
    Sleep(20);
    const UINT64 stopped = m_system->ActiveStreamStats(Flow::Render)->ticks;
    Sleep(60);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->ticks, stopped);
    m_system->SetClockMode(ClockMode::Automatic);
    // The event may still be set from an earlier tick, and the wait below would then succeed
    // without a new one.
    ResetEvent(stream.event.Get());
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 1000), WAIT_OBJECT_0);
}

// On the ring no event comes before the first period has passed.
class LenientDeviceClock : public DeviceTest {
protected:
    LenientDeviceClock() : DeviceTest(Unaligned(TimingKind::Lenient)) {}
};

TEST_F(LenientDeviceClock, ASilencedDeviceKeepsPlayingWithoutSettingTheEvent) {
    m_system->SetClockMode(ClockMode::Manual);
    Running stream = Start(Flow::Render, 100000, Stereo());
    m_system->SetSignalling(Flow::Render, false);
    m_system->Step(Flow::Render, 3);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->ticks, 3u);
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    m_system->SetSignalling(Flow::Render, true);
    m_system->Step(Flow::Render);
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 0), WAIT_OBJECT_0);
}

TEST_F(DeviceClock, StopEndsTheClockAndStartResumesIt) {
    Running stream = Start(Flow::Render, 50000, Stereo());
    ASSERT_EQ(stream.client->Stop(), S_OK);
    // Read only after Stop has returned, so that any later difference means a tick on a stopped
    // stream.
    const UINT64 ticks = m_system->ActiveStreamStats(Flow::Render)->ticks;
    ResetEvent(stream.event.Get());
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 40), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->ticks, ticks);
    ASSERT_EQ(stream.client->Start(), S_OK);
    EXPECT_EQ(WaitForSingleObject(stream.event.Get(), 1000), WAIT_OBJECT_0);
}

TEST_F(DeviceClock, TheTimerThreadEndsWithItsClient) {
    // The comparisons below hold only while nothing else in the process starts or ends a thread.
    const unsigned before = ThreadsOfThisProcess();
    {
        Running render = Start(Flow::Render, 100000, Stereo());
        Running capture = Start(Flow::Capture, 100000, Stereo());
        EXPECT_EQ(ThreadsOfThisProcess(), before + 2);
        // A service keeps its client, and so the clock, alive.
        kv::ComPtr<IAudioRenderClient> service;
        ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), service.ReceiveVoid()),
                  S_OK);
        render.client.Reset();
        EXPECT_EQ(ThreadsOfThisProcess(), before + 2);
    }
    // The count is read without waiting, so it matches only if dropping the last references has
    // already ended both threads.
    EXPECT_EQ(ThreadsOfThisProcess(), before);
}

} // namespace
} // namespace kv::vad::test
