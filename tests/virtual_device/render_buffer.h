#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

namespace kv::vad {

// The client's side of a render endpoint buffer: GetBuffer and ReleaseBuffer
// with the checks every exclusive stream makes, over a store that decides how
// much the client may write and what a period plays. Not locked: the stream
// holding it is.
class RenderBuffer {
public:
    RenderBuffer(UINT32 blockAlign, UINT32 bufferFrames, bool eventDriven);
    virtual ~RenderBuffer() = default;
    RenderBuffer(const RenderBuffer&) = delete;
    RenderBuffer& operator=(const RenderBuffer&) = delete;

    HRESULT Get(UINT32 frames, BYTE** data);
    // `guardHit` is set when the client wrote past the packet it was given.
    HRESULT Release(UINT32 frames, DWORD flags, bool& guardHit);
    bool PacketOut() const { return m_packetOut; }

    virtual UINT32 Padding() const = 0;
    // One period of play into `out`; false when the client had not filled it.
    virtual bool Play(BYTE* out, UINT32 frames) = 0;
    virtual void Clear() = 0;

protected:
    std::size_t Bytes(UINT32 frames) const {
        return static_cast<std::size_t>(frames) * m_blockAlign;
    }
    // Frames the client may ask for now.
    virtual UINT32 Room() const = 0;
    virtual void HandedOut() {}
    virtual void Commit(const BYTE* data, UINT32 frames, bool silent) = 0;

    const UINT32 m_blockAlign;
    const UINT32 m_bufferFrames;

private:
    const bool m_eventDriven;
    std::vector<BYTE> m_scratch;
    bool m_packetOut = false;
    UINT32 m_packetFrames = 0;
};

// The device's first store: a ring the client may fill ahead as far as it
// holds (two periods event-driven, the buffer timer-driven); a period plays
// what is queued and silence for the rest.
class RingRenderBuffer final : public RenderBuffer {
public:
    RingRenderBuffer(UINT32 blockAlign, UINT32 bufferFrames, bool eventDriven);

    UINT32 Padding() const override { return m_queued; }
    bool Play(BYTE* out, UINT32 frames) override;
    void Clear() override;

private:
    UINT32 Room() const override { return m_capacity - m_queued; }
    void Commit(const BYTE* data, UINT32 frames, bool silent) override;

    UINT32 m_capacity;
    std::vector<BYTE> m_ring;
    UINT32 m_readFrame = 0;
    UINT32 m_queued = 0;
};

// Two buffers of one period: the one now playing, whose content was fixed
// when it started, and the one handed out to the client. A buffer handed out
// can be filled once; when its slot starts playing it plays what it holds,
// or silence if the client had not filled it, and the other buffer is handed
// out. A packet released after its slot started is too late and plays
// nowhere.
class PingPongRenderBuffer final : public RenderBuffer {
public:
    PingPongRenderBuffer(UINT32 blockAlign, UINT32 bufferFrames);

    UINT32 Padding() const override { return m_filled ? m_bufferFrames : 0; }
    // The slot handed out starts playing; the next one is handed out.
    bool Play(BYTE* out, UINT32 frames) override;
    void Clear() override;

private:
    UINT32 Room() const override { return m_filled ? 0 : m_bufferFrames; }
    void HandedOut() override { m_packetGrant = m_grant; }
    void Commit(const BYTE* data, UINT32 frames, bool silent) override;

    std::vector<BYTE> m_next; // the buffer handed out, once filled
    bool m_filled = false;
    UINT64 m_grant = 0; // counts the buffers handed out
    UINT64 m_packetGrant = 0;
};

} // namespace kv::vad
