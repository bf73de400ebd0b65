/*
 * Builds sets of sample positions from recorded switches and answers membership and counting
 * queries on them. TimelineOf feeds one buffer-long span per switch through PositionSet::Add,
 * which keeps the spans sorted, disjoint and not touching. Contains and CountIn rely on that order
 * and separation, so code that changes the spans must preserve both.
 */
#include "tools/kvhost/timeline.h"

#include <algorithm>
#include <iterator>
#include <limits>

PositionSet PositionSet::Everything() {
    // Far enough from the limits that no position arithmetic overflows.
    constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
    PositionSet all;
    all.m_spans.push_back({-kFar, kFar});
    return all;
}

void PositionSet::Add(std::int64_t start, std::int64_t end) {
    if (start >= end) {
        return;
    }
    // The usual case: the next span of a run that moves forward.
    if (m_spans.empty() || start > m_spans.back().end) {
        m_spans.push_back({start, end});
        return;
    }
    // Spans from the first that ends at or after `start` to the last that
    // starts at or before `end` merge with it.
    auto first = std::lower_bound(m_spans.begin(), m_spans.end(), start,
                                  [](const Span& span, std::int64_t at) { return span.end < at; });
    auto last = first;
    while (last != m_spans.end() && last->start <= end) {
        start = std::min(start, last->start);
        end = std::max(end, last->end);
        ++last;
    }
    const auto at = m_spans.erase(first, last);
    m_spans.insert(at, {start, end});
}

// Finds the first span starting beyond the position; only the span before it can hold the
// position. The end is exclusive, so {0,256} holds 255 but not 256.
bool PositionSet::Contains(std::int64_t position) const {
    const auto after =
        std::upper_bound(m_spans.begin(), m_spans.end(), position,
                         [](std::int64_t at, const Span& span) { return at < span.start; });
    return after != m_spans.begin() && position < std::prev(after)->end;
}

std::int64_t PositionSet::CountIn(std::int64_t start, std::int64_t end) const {
    std::int64_t count = 0;
    for (const Span& span : m_spans) {
        const std::int64_t from = std::max(start, span.start);
        const std::int64_t to = std::min(end, span.end);
        // Since spans are disjoint, no position is counted twice; an empty or reversed range gives
        // 0.
        if (from < to) {
            count += to - from;
        }
    }
    return count;
}

Timeline TimelineOf(const std::vector<SwitchRecord>& records, std::int32_t bufferSize) {
    Timeline timeline;
    if (records.empty() || bufferSize <= 0) {
        return timeline;
    }
    timeline.origin = records.front().position;
    for (const SwitchRecord& record : records) {
        timeline.written.Add(record.position, record.position + bufferSize);
        if (record.inputStored) {
            timeline.delivered.Add(record.position, record.position + bufferSize);
        }
        if (record.stalled) {
            timeline.late.Add(record.position, record.position + bufferSize);
        }
    }
    return timeline;
}
