/*
 * Decides when a stream's event is due. Boundary takes the period boundaries and queues a due time
 * for each, or withholds or delays it under the late-period model; TakeDue removes what has come
 * due and NextDue gives the earliest entry left. Untimed boundaries are queued as LLONG_MIN, which
 * makes them due at once.
 */
#include "tests/virtual_device/event_schedule.h"

#include <climits>

namespace kv::vad {
namespace {

// The seed makes a run's jitter the same every time the test runs.
constexpr unsigned kSeed = 0x4B56;

} // namespace

// Jitter is converted from microseconds to counts: 500 at 10,000,000 counts per second becomes
// 5000.
EventSchedule::EventSchedule(const TimingConfig& timing, Flow flow, LONGLONG periodCounts,
                             LONGLONG countsPerSecond)
    : m_timing(timing), m_flow(flow), m_period(periodCounts),
      m_jitterCounts(static_cast<LONGLONG>(timing.Jitter()) * countsPerSecond / 1000000),
      m_random(kSeed + static_cast<unsigned>(Index(flow))) {}

// Boundary raises m_injected first, so Alternate begins with a delay (1) and then coalesces (2).
LateKind EventSchedule::NextLateKind() {
    if (m_timing.lateKind != LateKind::Alternate) {
        return m_timing.lateKind;
    }
    return m_injected % 2 == 1 ? LateKind::Delay : LateKind::Coalesce;
}

void EventSchedule::Boundary(UINT64 index, LONGLONG at, bool timed) {
    if (m_foldNext) {
        // The late event of the boundary before stands for this one.
        m_foldNext = false;
        if (m_held) {
            m_held = false;
            m_due.insert(LLONG_MIN);
        }
        return;
    }
    const bool late = m_flow == Flow::Render && m_timing.kind == TimingKind::LatePeriod &&
                      m_timing.lateEvery != 0 && index != 0 && index % m_timing.lateEvery == 0;
    if (late) {
        ++m_injected;
        // Nothing is queued or folded; the next boundary's event stands for both.
        if (NextLateKind() == LateKind::Coalesce) {
            return;
        }
        if (timed) {
            // With a period of 100, a late boundary at 1000 is due at 1150; the one at 1100 is
            // folded into it.
            m_due.insert(at + m_period + m_period / 2);
        } else {
            // Without times there is no half period to add, so the event waits for the next
            // boundary.
            m_held = true;
        }
        m_foldNext = true;
        return;
    }
    if (!timed) {
        m_due.insert(LLONG_MIN);
        return;
    }
    LONGLONG delay = 0;
    if (m_jitterCounts > 0) {
        delay = std::uniform_int_distribution<LONGLONG>(0, m_jitterCounts)(m_random);
    }
    m_due.insert(at + delay);
}

bool EventSchedule::TakeDue(LONGLONG now) {
    bool any = false;
    // Several due entries give a single true, just as setting an event twice wakes a waiter once.
    while (!m_due.empty() && *m_due.begin() <= now) {
        m_due.erase(m_due.begin());
        any = true;
    }
    return any;
}

LONGLONG EventSchedule::NextDue() const {
    return m_due.empty() ? LLONG_MAX : *m_due.begin();
}

// m_injected and the random generator carry on, so the late and jitter sequences do not restart.
void EventSchedule::Clear() {
    m_due.clear();
    m_foldNext = false;
    m_held = false;
}

} // namespace kv::vad
