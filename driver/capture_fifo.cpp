#include "driver/capture_fifo.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kChannelSlots = 32;

// Copies `frames` frames from `device` (silence when null) into the host's
// halves `offset` frames into each half.
void CopyRun(const BYTE* device, std::uint32_t frames, std::uint32_t offset,
             BYTE* const* hostHalves, const kv::transfer::CaptureKernels& kernels) {
    const kv::transfer::TransferLayout& layout = kernels.layout;
    const std::uint64_t offsetBytes = std::uint64_t{offset} * layout.hostSampleBytes;
    if (frames == 0 || offsetBytes >= layout.halfBytes) {
        return;
    }
    kv::transfer::CaptureKernels part = kernels;
    part.layout.halfBytes = layout.halfBytes - static_cast<UINT32>(offsetBytes);
    BYTE* shifted[kChannelSlots] = {};
    const std::size_t channels = std::min<std::size_t>(layout.hostChannels, kChannelSlots);
    for (std::size_t c = 0; c < channels; ++c) {
        shifted[c] = hostHalves[c] ? hostHalves[c] + offsetBytes : nullptr;
    }
    kv::transfer::CopyFromDevice(device, device ? frames : 0, false, shifted, frames, part);
}

} // namespace

void CaptureFifo::Allocate(std::size_t bytes) {
    m_storage.assign(bytes, 0);
    // Zero capacity makes Write do nothing until Start has run.
    m_frameBytes = 0;
    m_capacityFrames = 0;
    m_end = 0;
}

void CaptureFifo::Release() {
    // The swap gives the memory back; clear() would keep the vector's capacity.
    std::vector<BYTE>().swap(m_storage);
    m_frameBytes = 0;
    m_capacityFrames = 0;
    m_end = 0;
}

bool CaptureFifo::Start(std::uint32_t frameBytes) {
    m_frameBytes = frameBytes;
    // Leftover bytes stay unused: 1000 bytes of 6-byte frames hold 166. Zero width gives zero
    // capacity, not a division by zero.
    m_capacityFrames = frameBytes ? static_cast<std::uint32_t>(std::min<std::size_t>(
                                        m_storage.size() / frameBytes, 0xFFFFFFFFu))
                                  : 0;
    m_end = 0;
    return m_capacityFrames > 0;
}

void CaptureFifo::Fill(std::uint64_t position, const BYTE* data, std::uint32_t frames) {
    // Only the newest capacity's worth can be held: the rest would be
    // overwritten within this very call.
    if (frames > m_capacityFrames) {
        const std::uint32_t skip = frames - m_capacityFrames;
        position += skip;
        if (data) {
            data += std::size_t{skip} * m_frameBytes;
        }
        frames = m_capacityFrames;
    }
    while (frames > 0) {
        const auto slot = static_cast<std::uint32_t>(position % m_capacityFrames);
        // A run stops at the end of the storage: with capacity 100, 80 frames at position 250 go
        // 50 to slot 50, then 30 to slot 0.
        const std::uint32_t run = std::min(frames, m_capacityFrames - slot);
        const std::size_t bytes = std::size_t{run} * m_frameBytes;
        if (data) {
            std::memcpy(Frame(position), data, bytes);
            data += bytes;
        } else {
            std::memset(Frame(position), 0, bytes);
        }
        position += run;
        frames -= run;
    }
}

std::uint64_t CaptureFifo::Write(const BYTE* data, std::uint32_t frames, std::uint64_t position,
                                 bool silent) {
    if (m_capacityFrames == 0 || frames == 0) {
        return 0;
    }
    std::uint64_t hole = 0;
    if (position > m_end) {
        hole = position - m_end;
        // A hole longer than the storage leaves nothing of the old frames.
        const std::uint64_t cleared = std::min<std::uint64_t>(hole, m_capacityFrames);
        // Only the end of a long hole is cleared: with m_end 100, position 500 and capacity 300,
        // frames 200 to 499 are zeroed, yet 400 is returned.
        Fill(position - cleared, nullptr, static_cast<std::uint32_t>(cleared));
        m_end = position;
    }
    const std::uint64_t end = position + frames;
    if (end <= m_end) {
        return hole;
    }
    // Skips the overlap: 30 frames at position 90 with m_end 100 lose their first 10, and 20 are
    // stored. After a hole this is 0.
    const std::uint64_t skip = m_end - position;
    const BYTE* from = (data && !silent) ? data + skip * m_frameBytes : nullptr;
    Fill(m_end, from, static_cast<std::uint32_t>(end - m_end));
    m_end = end;
    return hole;
}

CaptureFifo::ReadResult CaptureFifo::Read(std::int64_t first, std::uint32_t frames,
                                          BYTE* const* hostHalves,
                                          const kv::transfer::CaptureKernels& kernels) const {
    ReadResult result;
    const std::int64_t end = first + frames;
    const auto oldest = static_cast<std::int64_t>(
        m_end > m_capacityFrames ? m_end - m_capacityFrames : std::uint64_t{0});
    const auto newest = static_cast<std::int64_t>(m_end);
    std::int64_t at = first;
    // Before the stream's first frame: silence, and nothing is missing.
    if (at < 0) {
        const std::int64_t run = std::min<std::int64_t>(end, 0) - at;
        CopyRun(nullptr, static_cast<std::uint32_t>(run), 0, hostHalves, kernels);
        at += run;
    }
    // Overwritten before the host asked for it.
    if (at < end && at < oldest) {
        const std::int64_t run = std::min(end, oldest) - at;
        CopyRun(nullptr, static_cast<std::uint32_t>(run), static_cast<std::uint32_t>(at - first),
                hostHalves, kernels);
        result.missing += static_cast<std::uint32_t>(run);
        at += run;
    }
    while (at < end && at < newest) {
        const auto index = static_cast<std::uint64_t>(at);
        const auto slot = static_cast<std::uint32_t>(index % m_capacityFrames);
        const std::int64_t run =
            std::min<std::int64_t>({end, newest, at + (m_capacityFrames - slot)}) - at;
        CopyRun(Frame(index), static_cast<std::uint32_t>(run),
                static_cast<std::uint32_t>(at - first), hostHalves, kernels);
        at += run;
    }
    if (at < end) {
        const auto run = static_cast<std::uint32_t>(end - at);
        CopyRun(nullptr, run, static_cast<std::uint32_t>(at - first), hostHalves, kernels);
        result.missing += run;
        result.notYetCaptured += run;
    }
    return result;
}

std::uint32_t CaptureFifo::Peek(std::int64_t first, std::uint32_t frames, BYTE* out) const {
    const auto oldest = static_cast<std::int64_t>(
        m_end > m_capacityFrames ? m_end - m_capacityFrames : std::uint64_t{0});
    const auto newest = static_cast<std::int64_t>(m_end);
    if (m_capacityFrames == 0 || first < oldest || first >= newest) {
        return 0;
    }
    const std::int64_t end = std::min<std::int64_t>(first + frames, newest);
    std::int64_t at = first;
    while (at < end) {
        const auto index = static_cast<std::uint64_t>(at);
        const auto slot = static_cast<std::uint32_t>(index % m_capacityFrames);
        const auto run = static_cast<std::uint32_t>(
            std::min<std::int64_t>(end, at + (m_capacityFrames - slot)) - at);
        std::memcpy(out, Frame(index), std::size_t{run} * m_frameBytes);
        out += std::size_t{run} * m_frameBytes;
        at += run;
    }
    return static_cast<std::uint32_t>(end - first);
}
