#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace kv::vad {

// One period of captured frames, as GetBuffer hands it out.
struct CapturePacket {
    std::vector<BYTE> data;
    UINT32 frames = 0;
    UINT64 position = 0; // capture frame index of its first frame
    UINT64 qpc = 0;      // when its first frame was captured, in 100-ns units
    DWORD flags = 0;
};

// The packets a capture endpoint holds for its client. A full queue loses
// its oldest packet, and the packet after the loss (the next one the client
// gets) carries the discontinuity flag, with its own position. Not locked:
// the stream holding it is.
class CaptureQueue {
public:
    explicit CaptureQueue(std::size_t maxPackets) : m_maxPackets(maxPackets) {}

    // False when a packet was lost to make room (or this one, when the oldest
    // is in the client's hands).
    bool Push(CapturePacket packet);
    // A packet the device lost before it was queued: the next one says so.
    void Lose() { m_discontinuity = true; }

    HRESULT Get(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position, UINT64* qpcPosition);
    HRESULT Release(UINT32 frames);
    UINT32 NextPacketSize() const;
    UINT32 Padding() const;
    bool PacketOut() const { return m_packetOut; }
    void Clear();

private:
    const std::size_t m_maxPackets;
    std::deque<CapturePacket> m_packets;
    bool m_discontinuity = false;
    bool m_packetOut = false;
    UINT32 m_packetFrames = 0;
};

} // namespace kv::vad
