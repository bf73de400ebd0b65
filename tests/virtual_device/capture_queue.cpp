/*
 * Queues captured packets between the device, which pushes at the back, and the client, which
 * takes the front one with Get and gives it back with Release. At most one packet is out at a
 * time, and it stays in the queue meanwhile, so its data pointer remains valid while Push appends.
 */
#include "tests/virtual_device/capture_queue.h"

#include <audioclient.h>

namespace kv::vad {

bool CaptureQueue::Push(CapturePacket packet) {
    bool lost = false;
    if (m_packets.size() >= m_maxPackets) {
        lost = true;
        if (m_packetOut) {
            // The oldest packet is in the client's hands: this one is lost,
            // and the next one queued follows the gap.
            m_discontinuity = true;
            return false;
        }
        m_packets.pop_front();
        // With room for a single packet nothing is left to flag, so the mark passes to the
        // incoming one below.
        if (m_packets.empty()) {
            m_discontinuity = true;
        } else {
            m_packets.front().flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        }
    }
    if (m_discontinuity) {
        packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        m_discontinuity = false;
    }
    m_packets.push_back(std::move(packet));
    return !lost;
}

HRESULT CaptureQueue::Get(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                          UINT64* qpcPosition) {
    if (m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (m_packets.empty()) {
        // A success code, returned with the outputs untouched; a caller that wants null and zero
        // must set them itself.
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    CapturePacket& packet = m_packets.front();
    *data = packet.data.data();
    *frames = packet.frames;
    *flags = packet.flags;
    if (position) {
        *position = packet.position;
    }
    if (qpcPosition) {
        *qpcPosition = packet.qpc;
    }
    m_packetOut = true;
    m_packetFrames = packet.frames;
    return S_OK;
}

HRESULT CaptureQueue::Release(UINT32 frames) {
    if (!m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames != 0 && frames != m_packetFrames) {
        return AUDCLNT_E_INVALID_SIZE;
    }
    // Releasing nothing leaves the packet for the next GetBuffer.
    if (frames != 0) {
        m_packets.pop_front();
    }
    m_packetOut = false;
    m_packetFrames = 0;
    return S_OK;
}

UINT32 CaptureQueue::NextPacketSize() const {
    // A packet that is out still counts here and in Padding until it is released whole.
    return m_packets.empty() ? 0 : m_packets.front().frames;
}

UINT32 CaptureQueue::Padding() const {
    UINT32 frames = 0;
    for (const CapturePacket& packet : m_packets) {
        frames += packet.frames;
    }
    return frames;
}

void CaptureQueue::Clear() {
    m_packets.clear();
    m_discontinuity = false;
}

} // namespace kv::vad
