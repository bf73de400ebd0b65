#include "codec/codec_access.h"

#include "codec/codec_protocol.h"
#include "log/log_macro.h"

namespace {

// The vendor coefficients of node 0x20 that pass a verb to the codec behind
// this one, and the word that starts a transfer.
constexpr std::uint8_t kMailboxNode = 0x20;
constexpr std::uint16_t kMailboxMode = 0x22;
constexpr std::uint16_t kMailboxVerbHigh = 0x89;
constexpr std::uint16_t kMailboxVerbLow = 0x23;
constexpr std::uint16_t kMailboxControl = 0x26;
constexpr std::uint16_t kMailboxResponseHigh = 0x27;
constexpr std::uint16_t kMailboxResponseLow = 0x28;
constexpr std::uint16_t kMailboxVerbPassThrough = 0x001C;
constexpr std::uint16_t kMailboxStart = 0xA03F;
constexpr std::uint32_t kMailboxBusy = 0x4000;
constexpr int kMailboxPolls = 30;

} // namespace

void CodecAccess::SendTrailingSubsystemReads() {
    for (int i = 0; i < 4; ++i) {
        PostVerb(kv::codec::kSubsystemIdOfFirstCodec);
    }
}

int CodecAccess::ReadCoef(std::uint8_t nid, std::uint16_t index, std::uint32_t* value) {
    // Index and value are one hold of the mutex: another process's index in
    // between would have this read someone else's coefficient.
    ChannelHold hold(m_pDeviceIntr.get());
    if (m_pDeviceIntr && m_pDeviceIntr->m_linkStatus[DevAudio] && !hold.Held()) {
        return 0;
    }
    const KvnDevInfoEntry* entry = CurrentEntry();
    const std::uint8_t cad = entry ? entry->CodecAdr : 0;
    int ok = 0;
    if (PostVerb(kv::codec::MakeVerb4(cad, nid, kv::codec::kVerbSetCoefficientIndex, index)) &&
        PostVerb(kv::codec::MakeVerb4(cad, nid, kv::codec::kVerbGetProcessingCoefficient, 0))) {
        const std::uint32_t response = ReadCodecResponse();
        if (value) {
            *value = response;
        }
        ok = 1;
    }
    SendTrailingSubsystemReads();
    return ok;
}

int CodecAccess::WriteCoef(std::uint8_t nid, std::uint16_t index, std::uint16_t value) {
    ChannelHold hold(m_pDeviceIntr.get());
    if (m_pDeviceIntr && m_pDeviceIntr->m_linkStatus[DevAudio] && !hold.Held()) {
        return 0;
    }
    const KvnDevInfoEntry* entry = CurrentEntry();
    const std::uint8_t cad = entry ? entry->CodecAdr : 0;
    int ok = 0;
    if (PostVerb(kv::codec::MakeVerb4(cad, nid, kv::codec::kVerbSetCoefficientIndex, index))) {
        ok = PostVerb(
            kv::codec::MakeVerb4(cad, nid, kv::codec::kVerbSetProcessingCoefficient, value));
    }
    SendTrailingSubsystemReads();
    return ok;
}

int CodecAccess::MailboxVerb(std::uint32_t verb) {
    dwBridgeResponse = 0;
    if (!fKvportRunning) {
        return 0;
    }
    // The whole sequence is one hold: a second mailbox user in between would
    // start its own transfer over this one.
    ChannelHold hold(m_pDeviceIntr.get());
    if (m_pDeviceIntr && m_pDeviceIntr->m_linkStatus[DevAudio] && !hold.Held()) {
        return 0;
    }
    WriteCoef(kMailboxNode, kMailboxMode, kMailboxVerbPassThrough);
    WriteCoef(kMailboxNode, kMailboxVerbHigh, static_cast<std::uint16_t>(verb >> 16));
    WriteCoef(kMailboxNode, kMailboxVerbLow, static_cast<std::uint16_t>(verb & 0xFFFF));
    if (!WriteCoef(kMailboxNode, kMailboxControl, kMailboxStart)) {
        return 0;
    }
    std::uint32_t control = verb;
    bool idle = false;
    for (int poll = 0; poll < kMailboxPolls && !idle; ++poll) {
        ReadCoef(kMailboxNode, kMailboxControl, &control);
        idle = (control & kMailboxBusy) == 0;
    }
    if (!idle) {
        KV_LOG("CodecAccess::MailboxVerb", "mailbox still busy after %d reads", kMailboxPolls);
        return 0;
    }
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    ReadCoef(kMailboxNode, kMailboxResponseHigh, &high);
    ReadCoef(kMailboxNode, kMailboxResponseLow, &low);
    dwBridgeResponse = (high << 16) | (low & 0xFFFF);
    return 1;
}
