/*
 * Implements the client's GetBuffer and ReleaseBuffer exchange over two kinds of store. Get lends
 * out a scratch packet followed by guard bytes; Release checks the guard and passes the frames to
 * the store's Commit, from which Play later takes a period. Play and Clear do not end a packet
 * that is still out, so either can fall between Get and Release. The ring accepts such a packet
 * afterwards, while the ping-pong store drops it.
 */
#include "tests/virtual_device/render_buffer.h"

#include <audioclient.h>

#include <algorithm>
#include <cstring>

namespace kv::vad {
namespace {

// Bytes after every render packet that a client must not touch.
constexpr std::size_t kGuardBytes = 64;
constexpr BYTE kGuardByte = 0xA5;

} // namespace

// The scratch buffer is sized once and never grows, so the pointer Get hands out stays valid. With
// 4-byte frames and a 480-frame buffer it holds 1920 + 64 bytes.
RenderBuffer::RenderBuffer(UINT32 blockAlign, UINT32 bufferFrames, bool eventDriven)
    : m_blockAlign(blockAlign), m_bufferFrames(bufferFrames), m_eventDriven(eventDriven) {
    // No packet is larger than the buffer Initialize granted.
    m_scratch.assign(Bytes(bufferFrames) + kGuardBytes, 0);
}

HRESULT RenderBuffer::Get(UINT32 frames, BYTE** data) {
    if (m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    // No packet is marked as out here and `data` is left alone; the matching Release of 0 frames
    // then succeeds.
    if (frames == 0) {
        return S_OK;
    }
    if (m_eventDriven && frames != m_bufferFrames) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    if (frames > Room()) {
        return AUDCLNT_E_BUFFER_TOO_LARGE;
    }
    const auto end = static_cast<std::ptrdiff_t>(Bytes(frames));
    std::fill(m_scratch.begin(), m_scratch.begin() + end, BYTE{0});
    // The guard sits right behind the requested frames, not at the end of the scratch buffer, so
    // overrunning a short packet shows too.
    std::fill(m_scratch.begin() + end,
              m_scratch.begin() + end + static_cast<std::ptrdiff_t>(kGuardBytes), kGuardByte);
    m_packetOut = true;
    m_packetFrames = frames;
    HandedOut();
    *data = m_scratch.data();
    return S_OK;
}

// A rejected call leaves the packet out, so the client can still release it with valid arguments.
HRESULT RenderBuffer::Release(UINT32 frames, DWORD flags, bool& guardHit) {
    guardHit = false;
    if ((flags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) != 0) {
        return E_INVALIDARG;
    }
    if (!m_packetOut) {
        // Releasing nothing after asking for nothing is allowed.
        return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames > m_packetFrames) {
        return AUDCLNT_E_INVALID_SIZE;
    }
    if (m_eventDriven && frames != 0 && frames != m_packetFrames) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    // Measured from the frames granted, not those released, because that is where Get put the
    // guard.
    const std::size_t end = Bytes(m_packetFrames);
    guardHit = std::any_of(m_scratch.begin() + static_cast<std::ptrdiff_t>(end),
                           m_scratch.begin() + static_cast<std::ptrdiff_t>(end + kGuardBytes),
                           [](BYTE b) { return b != kGuardByte; });
    // Releasing 0 frames gives the packet up: nothing is stored, but the next Get is allowed.
    if (frames != 0) {
        Commit(m_scratch.data(), frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
    }
    m_packetOut = false;
    m_packetFrames = 0;
    return S_OK;
}

RingRenderBuffer::RingRenderBuffer(UINT32 blockAlign, UINT32 bufferFrames, bool eventDriven)
    : RenderBuffer(blockAlign, bufferFrames, eventDriven),
      m_capacity(eventDriven ? 2 * bufferFrames : bufferFrames) {
    m_ring.assign(Bytes(m_capacity), 0);
}

void RingRenderBuffer::Commit(const BYTE* data, UINT32 frames, bool silent) {
    // Copies in at most two runs when the end is reached. With capacity 960, read position 600 and
    // 120 queued, writing starts at 720: 480 frames go as 240 there and 240 from 0. Unread frames
    // are not overwritten, since Get checked Room and Play can only have added to it.
    UINT32 write = (m_readFrame + m_queued) % m_capacity;
    for (UINT32 f = 0; f < frames;) {
        const UINT32 run = std::min(frames - f, m_capacity - write);
        BYTE* target = m_ring.data() + Bytes(write);
        if (silent) {
            std::memset(target, 0, Bytes(run));
        } else {
            std::memcpy(target, data + Bytes(f), Bytes(run));
        }
        f += run;
        write = (write + run) % m_capacity;
    }
    m_queued += frames;
}

// Asked for 480 frames with 300 queued, it copies 300, zeroes 180 and returns false.
bool RingRenderBuffer::Play(BYTE* out, UINT32 frames) {
    const UINT32 played = std::min(frames, m_queued);
    for (UINT32 f = 0; f < played;) {
        const UINT32 run = std::min(played - f, m_capacity - m_readFrame);
        std::memcpy(out + Bytes(f), m_ring.data() + Bytes(m_readFrame), Bytes(run));
        f += run;
        m_readFrame = (m_readFrame + run) % m_capacity;
    }
    std::memset(out + Bytes(played), 0, Bytes(frames - played));
    m_queued -= played;
    return played == frames;
}

void RingRenderBuffer::Clear() {
    m_readFrame = 0;
    m_queued = 0;
}

PingPongRenderBuffer::PingPongRenderBuffer(UINT32 blockAlign, UINT32 bufferFrames)
    : RenderBuffer(blockAlign, bufferFrames, true) {
    m_next.assign(Bytes(bufferFrames), 0);
}

void PingPongRenderBuffer::Commit(const BYTE* data, UINT32 frames, bool silent) {
    if (m_packetGrant != m_grant) {
        // Its slot has started without it: what the client wrote is lost, and
        // the buffer handed out now is another one.
        return;
    }
    if (silent) {
        std::memset(m_next.data(), 0, Bytes(frames));
    } else {
        std::memcpy(m_next.data(), data, Bytes(frames));
    }
    // Room is now 0, so a further Get for frames fails until Play or Clear empties the slot.
    m_filled = true;
}

bool PingPongRenderBuffer::Play(BYTE* out, UINT32 frames) {
    const bool filled = m_filled;
    if (filled) {
        std::memcpy(out, m_next.data(), Bytes(std::min(frames, m_bufferFrames)));
    } else {
        std::memset(out, 0, Bytes(frames));
    }
    m_filled = false;
    // Moving the count on makes a packet still out stale: taken at grant 5, it meets grant 6 in
    // Commit and is dropped, though Release still returns S_OK.
    ++m_grant;
    return filled;
}

void PingPongRenderBuffer::Clear() {
    m_filled = false;
    // Also invalidates a packet taken before the clear, so its old content cannot fill the emptied
    // slot.
    ++m_grant;
}

} // namespace kv::vad
