#pragma once

#include "tests/virtual_device/format_rules.h"

#include "common/unique_handle.h"

#include <windows.h>
#include <mmreg.h>

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kv::vad {

// What the render endpoint played, in its own format: the frames of every
// device period in order, with silence where the client left a period empty.
struct Recording {
    WAVEFORMATEXTENSIBLE format{};
    std::vector<BYTE> bytes;
    UINT64 droppedBytes = 0; // beyond the memory limit
};

// The cable from the render endpoint back to the capture endpoint, and the
// recorder on the render side. The capture side reads the rendered frames in
// order behind `delay` frames of silence, so what it delivers does not depend
// on how the two device clocks' threads interleave; when the render side has
// not delivered enough, the packet is padded with silence and counted.
class Loopback {
public:
    Loopback(UINT32 delayFrames, std::wstring recordFile, std::size_t maxRecordedBytes);

    void SetDelay(UINT32 frames);
    void Rendered(const BYTE* data, UINT32 frames, const StreamFormat& format);

    void OpenLine();
    void CloseLine();
    void Capture(BYTE* out, UINT32 frames, const StreamFormat& format);
    UINT64 StarvedFrames() const;

    Recording Recorded() const;
    void ClearRecording();

private:
    static constexpr std::size_t kLineChannels = 8;
    using Frame = std::array<INT32, kLineChannels>;

    void RecordLocked(const BYTE* data, std::size_t bytes, const StreamFormat& format);

    mutable std::mutex m_mutex;
    UINT32 m_delay;
    bool m_lineOpen = false;
    std::deque<Frame> m_line;
    UINT64 m_starved = 0;

    std::wstring m_recordFile;
    std::size_t m_maxRecordedBytes;
    Recording m_recording;
    bool m_recordingFormatSet = false;
    kv::UniqueHandle m_file;
};

} // namespace kv::vad
