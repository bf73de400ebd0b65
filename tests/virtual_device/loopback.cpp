#include "tests/virtual_device/loopback.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kv::vad {
namespace {

// Samples travel the cable left-justified in 32 bits, so that a stream of one
// width plays into a capture stream of another as a converter would.
INT32 ReadSample(const BYTE* p, unsigned bytes) {
    UINT32 value = 0;
    switch (bytes) {
    case 1:
        // Eight-bit PCM is unsigned with its midpoint at 0x80, so flipping the top bit makes it
        // signed: 0x80 becomes 0 and 0xFF becomes 0x7F000000.
        value = static_cast<UINT32>(p[0] ^ 0x80u) << 24;
        break;
    case 2:
        // The bytes 34 12 become 0x12340000; the low bits stay zero, so going back to the same
        // width is lossless.
        value = (static_cast<UINT32>(p[0]) << 16) | (static_cast<UINT32>(p[1]) << 24);
        break;
    case 3:
        value = (static_cast<UINT32>(p[0]) << 8) | (static_cast<UINT32>(p[1]) << 16) |
                (static_cast<UINT32>(p[2]) << 24);
        break;
    default:
        value = static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
                (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
        break;
    }
    return static_cast<INT32>(value);
}

// Narrowing truncates without rounding or dither: 0x12345678 written to two bytes is stored as 34
// 12, and the lower half is lost.
void WriteSample(BYTE* p, unsigned bytes, INT32 sample) {
    const auto value = static_cast<UINT32>(sample);
    switch (bytes) {
    case 1:
        p[0] = static_cast<BYTE>((value >> 24) ^ 0x80u);
        break;
    case 2:
        p[0] = static_cast<BYTE>(value >> 16);
        p[1] = static_cast<BYTE>(value >> 24);
        break;
    case 3:
        p[0] = static_cast<BYTE>(value >> 8);
        p[1] = static_cast<BYTE>(value >> 16);
        p[2] = static_cast<BYTE>(value >> 24);
        break;
    default:
        p[0] = static_cast<BYTE>(value);
        p[1] = static_cast<BYTE>(value >> 8);
        p[2] = static_cast<BYTE>(value >> 16);
        p[3] = static_cast<BYTE>(value >> 24);
        break;
    }
}

// Compares every field, so formats with equal frame sizes but a different channel mask, valid bits
// or subformat count as different.
bool SameFormat(const WAVEFORMATEXTENSIBLE& a, const WAVEFORMATEXTENSIBLE& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Ten seconds at the highest rate: the line never holds more.
constexpr LONGLONG kMaxLineFrames = 1920000;
// Render periods kept while no capture stream reads, besides the delay: a
// capture stream that joins now reaches back at most its delay and a period.
constexpr UINT32 kIdlePeriods = 4;

} // namespace

Loopback::Loopback(CableKind kind, UINT32 delayFrames, std::wstring recordFile,
                   std::size_t maxRecordedBytes)
    : m_kind(kind), m_delay(delayFrames), m_recordFile(std::move(recordFile)),
      m_maxRecordedBytes(maxRecordedBytes) {}

void Loopback::SetDelay(UINT32 frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay = frames;
}

Timeline Loopback::Join(Flow flow, UINT64 position, const Timeline& timeline, bool timed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Side& side = m_sides[Index(flow)];
    const Side& other = m_sides[Index(flow == Flow::Render ? Flow::Capture : Flow::Render)];
    Timeline kept = timeline;
    if (m_kind == CableKind::Time) {
        if (!timed && other.joined) {
            // No time between steps: the run's boundary 0 is the other flow's
            // last one.
            kept.origin +=
                other.timeline.TimeOf(static_cast<LONGLONG>(other.position)) - timeline.origin;
        }
        if (flow == Flow::Render) {
            // The line holds render frames by their own index.
            side.offset = 0;
            ClearLine(static_cast<LONGLONG>(position));
        }
    } else if (other.joined) {
        side.offset =
            other.offset + static_cast<LONGLONG>(other.position) - static_cast<LONGLONG>(position);
    } else {
        // Alone on the cable: what it held belongs to streams that are gone.
        side.offset = -static_cast<LONGLONG>(position);
        ClearLine(0);
    }
    side.joined = true;
    side.position = position;
    side.start = position;
    side.timed = true;
    side.timeline = kept;
    if (flow == Flow::Capture) {
        m_captureDelay = m_delay;
    }
    return kept;
}

// A skipped boundary would leave the position stale, and a flow joining afterwards would be
// aligned too early.
void Loopback::Mark(Flow flow, UINT64 position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sides[Index(flow)].position = position;
}

void Loopback::Retime(Flow flow, const Timeline& timeline) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sides[Index(flow)].timeline = timeline;
}

void Loopback::Leave(Flow flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sides[Index(flow)].joined = false;
    Trim();
}

void Loopback::ClearLine(LONGLONG start) {
    m_line.clear();
    m_lineStart = start;
}

bool Loopback::Source(UINT64 frame, LONGLONG& index, bool& delayed) const {
    const Side& capture = m_sides[Index(Flow::Capture)];
    delayed = false;
    if (m_kind == CableKind::Index) {
        index =
            capture.offset + static_cast<LONGLONG>(frame) - static_cast<LONGLONG>(m_captureDelay);
        delayed = index < 0;
        return true;
    }
    if (frame < capture.start + m_captureDelay) {
        delayed = true;
        return false;
    }
    const Side& render = m_sides[Index(Flow::Render)];
    if (!render.timed) {
        return false;
    }
    const LONGLONG played = FrameAtFrameOf(render.timeline, capture.timeline,
                                           static_cast<LONGLONG>(frame - m_captureDelay));
    if (played < static_cast<LONGLONG>(render.start)) {
        // Sampled before render started.
        return false;
    }
    index = render.offset + played;
    return true;
}

void Loopback::Trim() {
    const Side& capture = m_sides[Index(Flow::Capture)];
    LONGLONG keep = 0;
    LONGLONG next = 0;
    bool delayed = false;
    // Index: always a source. Time: none while capture is in its delay or
    // ahead of render's start, and then the idle rule keeps enough.
    if (capture.joined && Source(capture.position, next, delayed)) {
        // From the next frame the capture stream reads (by time, one before:
        // a slower capture clock takes a render frame twice).
        keep = m_kind == CableKind::Time ? next - 1 : next;
    } else {
        keep = LineEnd() - static_cast<LONGLONG>(m_delay) -
               static_cast<LONGLONG>(kIdlePeriods) * m_lastRenderedFrames;
    }
    keep = std::max(keep, LineEnd() - kMaxLineFrames);
    while (!m_line.empty() && m_lineStart < keep) {
        m_line.pop_front();
        ++m_lineStart;
    }
    if (m_line.empty() && m_lineStart < keep) {
        m_lineStart = keep;
    }
}

void Loopback::Rendered(UINT64 position, const BYTE* data, UINT32 frames,
                        const StreamFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    RecordLocked(data, static_cast<std::size_t>(frames) * format.blockAlign, format);
    m_lastRenderedFrames = frames;
    const LONGLONG at = m_sides[Index(Flow::Render)].offset + static_cast<LONGLONG>(position);
    // An index before the line cannot be reached by resizing, and a huge gap would fill memory
    // with silence, so both restart the line. Otherwise, with frames 960 to 1919 held, `at` 1920
    // appends, 1440 cuts the last 480, and 2400 adds 480 zero frames first.
    if (m_line.empty() || at < m_lineStart || at - LineEnd() > kMaxLineFrames) {
        ClearLine(at);
    } else {
        // A stream that resumed behind what it had played replaces it; frames
        // nobody played between two streams are silence.
        m_line.resize(static_cast<std::size_t>(at - m_lineStart));
    }
    const unsigned bytes = format.containerBits / 8;
    for (UINT32 f = 0; f < frames; ++f) {
        Frame frame{};
        const BYTE* p = data + static_cast<std::size_t>(f) * format.blockAlign;
        // Channels past the line's width are dropped; those the stream lacks stay zero.
        for (unsigned c = 0; c < format.channels && c < kLineChannels; ++c) {
            frame[c] = ReadSample(p + c * bytes, bytes);
        }
        m_line.push_back(frame);
    }
    Trim();
}

void Loopback::Capture(UINT64 position, BYTE* out, UINT32 frames, const StreamFormat& format) {
    std::lock_guard<std::mutex> lock(m_mutex);
    LONGLONG used = LLONG_MIN;
    const unsigned bytes = format.containerBits / 8;
    for (UINT32 f = 0; f < frames; ++f) {
        LONGLONG at = 0;
        bool delayed = false;
        const bool played = Source(position + f, at, delayed);
        if (played) {
            used = std::max(used, at);
        }
        if (!out) {
            continue;
        }
        Frame frame{};
        if (played && at >= m_lineStart && at < LineEnd()) {
            frame = m_line[static_cast<std::size_t>(at - m_lineStart)];
        } else if (!delayed) {
            ++m_starved;
        }
        BYTE* p = out + static_cast<std::size_t>(f) * format.blockAlign;
        for (unsigned c = 0; c < format.channels; ++c) {
            WriteSample(p + c * bytes, bytes, c < kLineChannels ? frame[c] : 0);
        }
    }
    if (used == LLONG_MIN) {
        return;
    }
    // What the capture stream has passed is of no more use; by time the last
    // frame taken may be taken again.
    const LONGLONG next = m_kind == CableKind::Time ? used : used + 1;
    while (!m_line.empty() && m_lineStart < next) {
        m_line.pop_front();
        ++m_lineStart;
    }
}

// A running total: neither Join nor ClearRecording resets it.
UINT64 Loopback::StarvedFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starved;
}

Recording Loopback::Recorded() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recording;
}

void Loopback::ClearRecording() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording.bytes.clear();
    m_recording.droppedBytes = 0;
    m_recordingFormatSet = false;
}

void Loopback::RecordLocked(const BYTE* data, std::size_t bytes, const StreamFormat& format) {
    const WAVEFORMATEXTENSIBLE wave = ToExtensible(format);
    if (!m_recordingFormatSet || !SameFormat(wave, m_recording.format)) {
        // A new stream format starts a new recording: mixed formats would
        // make the frames unreadable.
        m_recording.format = wave;
        m_recording.bytes.clear();
        m_recording.droppedBytes = 0;
        m_recordingFormatSet = true;
        if (!m_recordFile.empty()) {
            m_file.Reset(CreateFileW(m_recordFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        }
    }
    // Checked before subtracting, because the sizes are unsigned and would wrap.
    const std::size_t room = m_maxRecordedBytes > m_recording.bytes.size()
                                 ? m_maxRecordedBytes - m_recording.bytes.size()
                                 : 0;
    // With a limit of 1000 and 900 bytes held, a block of 1920 keeps 100 and counts 1820 as
    // dropped. The cut is by bytes and may split a frame.
    const std::size_t kept = bytes < room ? bytes : room;
    m_recording.bytes.insert(m_recording.bytes.end(), data, data + kept);
    m_recording.droppedBytes += bytes - kept;
    // The memory limit does not apply here: the whole block is written.
    if (m_file) {
        DWORD written = 0;
        WriteFile(m_file.Get(), data, static_cast<DWORD>(bytes), &written, nullptr);
    }
}

} // namespace kv::vad
