#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "driver/asio.h"

// The sample position and system time of the last buffer switch, written by
// the streaming thread and read by the host's getSamplePosition. A sequence
// counter keeps the pair consistent: the writer never waits, the reader
// retries while a write is under way.
class SamplePositionClock {
public:
    struct Reading {
        double samplePosition;
        std::uint64_t systemTimeNs;
    };

    // Streaming thread only: one writer.
    void Publish(double samplePosition, std::uint64_t systemTimeNs) {
        const std::uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_samplePosition.store(samplePosition, std::memory_order_relaxed);
        m_systemTimeNs.store(systemTimeNs, std::memory_order_relaxed);
        m_sequence.store(sequence + 2, std::memory_order_release);
    }

    void Reset() { Publish(0.0, 0); }

    Reading Read() const {
        Reading reading{};
        // The writer holds the counter odd for a few instructions; the bound
        // only guards against a writer stopped in the middle for good.
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::uint32_t before = m_sequence.load(std::memory_order_acquire);
            reading.samplePosition = m_samplePosition.load(std::memory_order_relaxed);
            reading.systemTimeNs = m_systemTimeNs.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1u) == 0 && m_sequence.load(std::memory_order_relaxed) == before) {
                return reading;
            }
        }
        return reading;
    }

private:
    static constexpr int kAttempts = 1 << 20;
    std::atomic<std::uint32_t> m_sequence{0};
    std::atomic<double> m_samplePosition{0.0};
    std::atomic<std::uint64_t> m_systemTimeNs{0};
};

// A sample count or nanosecond time in the host's two 32-bit halves.
inline ASIOSamples ToAsioSamples(double value) {
    constexpr double kTwoTo32 = 4294967296.0;
    ASIOSamples out{};
    if (value < kTwoTo32) {
        out.lo = static_cast<std::uint32_t>(value);
        return out;
    }
    const double high = std::floor(value / kTwoTo32);
    out.hi = static_cast<std::uint32_t>(high);
    out.lo = static_cast<std::uint32_t>(value - high * kTwoTo32);
    return out;
}
