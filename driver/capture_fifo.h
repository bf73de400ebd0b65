#pragma once

#include "transfer/sample_transfer.h"

#include <windows.h>

#include <cstdint>
#include <vector>

// The captured frames between the capture device and the host's input halves.
// Capture runs on its own clock: its packets come at their own phase and with
// their own jitter, and a late wake can find several ready at once. Each frame
// is kept at its capture index (the device position of the stream), so that
// the host's halves are cut out of the capture timeline at fixed positions:
// a packet that came a little early or late never shifts, repeats or drops a
// period. Frames missing from the timeline (a packet the device lost) are
// silence at their own place.
//
// The storage is allocated once, when the host's buffers are made; the
// streaming thread only copies into and out of it.
class CaptureFifo {
public:
    // What reading a range found.
    struct ReadResult {
        // Frames of the range that were never captured or had already been
        // overwritten: the host hears silence for them.
        std::uint32_t missing = 0;
        // Of those, frames that the device had not yet delivered.
        std::uint32_t notYetCaptured = 0;
    };

    // Room for `bytes` of device frames; throws std::bad_alloc.
    void Allocate(std::size_t bytes);
    void Release();

    // Starts an empty timeline of frames `frameBytes` wide. False when not
    // even one frame fits.
    bool Start(std::uint32_t frameBytes);

    // Places `frames` frames (silence when `data` is null or `silent`) at
    // capture index `position`. Frames before the end of what is already
    // held are not written again; a position beyond it leaves a hole of
    // silence. Returns the frames of the hole.
    std::uint64_t Write(const BYTE* data, std::uint32_t frames, std::uint64_t position,
                        bool silent);

    // The capture index after the last frame held.
    std::uint64_t End() const { return m_end; }
    std::uint32_t CapacityFrames() const { return m_capacityFrames; }

    // Fills `frames` frames of the host's halves with the timeline from
    // capture index `first` on (negative: before the stream began, silence).
    ReadResult Read(std::int64_t first, std::uint32_t frames, BYTE* const* hostHalves,
                    const kv::transfer::CaptureKernels& kernels) const;

    // Copies up to `frames` device frames from capture index `first` on to
    // `out`, as far as they are held; returns how many. Frames before the
    // stream began or already overwritten are not copied (0 then).
    std::uint32_t Peek(std::int64_t first, std::uint32_t frames, BYTE* out) const;
    std::uint32_t FrameBytes() const { return m_frameBytes; }

private:
    BYTE* Frame(std::uint64_t index) { return m_storage.data() + Offset(index); }
    const BYTE* Frame(std::uint64_t index) const { return m_storage.data() + Offset(index); }
    std::size_t Offset(std::uint64_t index) const {
        return static_cast<std::size_t>(index % m_capacityFrames) * m_frameBytes;
    }
    void Fill(std::uint64_t position, const BYTE* data, std::uint32_t frames);

    std::vector<BYTE> m_storage;
    std::uint32_t m_frameBytes = 0;
    std::uint32_t m_capacityFrames = 0;
    std::uint64_t m_end = 0;
};
