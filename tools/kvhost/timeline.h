#pragma once

#include "tools/kvhost/switch_analysis.h"

#include <cstdint>
#include <vector>

// Positions [start, end) on the driver's sample-position timeline.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// A set of timeline positions as sorted, disjoint spans that do not touch.
// A run holds few of them (one more per gap), so lookups stay cheap.
class PositionSet {
public:
    // Every position: a plain stream, where nothing was skipped.
    static PositionSet Everything();

    void Add(std::int64_t start, std::int64_t end);
    bool Contains(std::int64_t position) const;
    // How many positions of [start, end) the set holds.
    std::int64_t CountIn(std::int64_t start, std::int64_t end) const;
    bool Empty() const { return m_spans.empty(); }
    std::int64_t First() const { return m_spans.empty() ? 0 : m_spans.front().start; }
    std::int64_t End() const { return m_spans.empty() ? 0 : m_spans.back().end; }
    const std::vector<Span>& Spans() const { return m_spans; }

private:
    std::vector<Span> m_spans;
};

// A loopback as the host lived it: the output positions it wrote the ramp
// into, the input positions it was handed and kept, and the position of the
// first frame of its capture buffers.
struct Timeline {
    std::int64_t origin = 0;
    PositionSet written;
    PositionSet delivered;
    // Written positions of the halves the host filled in a switch it blocked
    // in on purpose: it returned them past their deadline, so a driver may
    // drop them. Played late, they are still wrong.
    PositionSet late;
};

Timeline TimelineOf(const std::vector<SwitchRecord>& records, std::int32_t bufferSize);
