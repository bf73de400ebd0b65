#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv::log {

// Bytes of message a record holds, terminating zero included; a longer
// message is cut to the first kRecordTextBytes - 1.
constexpr std::size_t kRecordTextBytes = 256;

// One line made on a real-time thread and not yet written.
struct LogRecord {
    // When the line was made: UTC in 100 ns units, as GetSystemTimeAsFileTime.
    std::uint64_t fileTime;
    // Lines that found the ring full just before this one.
    std::uint32_t droppedBefore;
    char text[kRecordTextBytes];
};

// A fixed ring of records between exactly one producer thread and exactly one
// consumer thread, neither of which ever waits for the other. The storage is
// the caller's, so the ring itself can be a constant-initialised global.
class LogRing {
public:
    // `capacity` must be a power of two.
    constexpr LogRing(LogRecord* records, std::uint32_t capacity)
        : m_records(records), m_mask(capacity - 1) {}
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;

    // Producer: the slot for the next line, or nullptr (and the line counted
    // as dropped) when the ring is full. A slot claimed must be published.
    LogRecord* Claim() {
        const std::uint32_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) > m_mask) {
            // Only the producer writes the count, so no read-modify-write.
            m_unreported.store(m_unreported.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            return nullptr;
        }
        LogRecord* record = &m_records[head & m_mask];
        record->droppedBefore = m_unreported.load(std::memory_order_relaxed);
        m_unreported.store(0, std::memory_order_relaxed);
        return record;
    }
    // Producer: hands the claimed slot to the consumer.
    void Publish() {
        m_head.store(m_head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Consumer: the oldest published record, or nullptr when none is waiting.
    const LogRecord* Front() const {
        const std::uint32_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return &m_records[tail & m_mask];
    }
    // Consumer: frees the record Front returned.
    void Pop() {
        m_tail.store(m_tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Consumer, once the producer has stopped for good: the drops no later
    // record carries, which are then forgotten.
    std::uint32_t TakeTrailingDrops() {
        return m_unreported.exchange(0, std::memory_order_acquire);
    }

private:
    LogRecord* m_records;
    std::uint32_t m_mask;
    // Free-running counts of records published and consumed.
    std::atomic<std::uint32_t> m_head{0};
    std::atomic<std::uint32_t> m_tail{0};
    std::atomic<std::uint32_t> m_unreported{0};
};

// Where the consumer's finished lines go.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void Write(const char* line) = 0;
};

// Consumer: writes every record now waiting as the log line Print would have
// written when the record was made, each run of dropped lines reported as a
// line of its own where it happened. Returns the lines written.
std::size_t DrainLogRing(LogRing& ring, LineSink& sink);

// Consumer, once the producer has stopped for good: reports drops that no
// later record carried, stamped now. Returns the lines written (0 or 1).
std::size_t ReportTrailingDrops(LogRing& ring, LineSink& sink);

} // namespace kv::log
