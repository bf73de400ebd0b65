#include "codec/ioctl.h"

#include "codec/codec_protocol.h"
#include "codec/kvport_loader.h"
#include "filter/ks_property.h"
#include "filter/private_properties.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

#include <cstddef>
#include <cstring>

using kv::codec::bBridged;
using kv::codec::bHDADrv;
using kv::codec::bKvnDrv;
using kv::codec::bKvnUSBDrv;
using kv::codec::Has;
using kv::codec::ServedByKvnDriver;

IOCTL::IOCTL(kv::IDeviceSystem& devices) : m_devices(devices) {}

IOCTL::~IOCTL() {
    ReleaseIOCTL();
}

void IOCTL::ReleaseIOCTL() {
    CloseChannel();
    CloseKvportHandle();
}

// The channel is replaced even when Open fails, so callers must look at m_linkStatus, not at the
// pointer. The old channel is destroyed here, which ends the life of pointers to it; the returned
// one stays owned by m_pDeviceIntr.
DeviceIntr* IOCTL::ReplaceChannel(const char* interfacePath) {
    m_pDeviceIntr = std::make_unique<DeviceIntr>(m_devices);
    m_pDeviceIntr->Open(interfacePath);
    return m_pDeviceIntr.get();
}

void IOCTL::CloseChannel() {
    m_pDeviceIntr.reset();
}

// Null when the index lies outside the filled part of the table or beyond kMaxCodecs, so callers
// test the pointer instead of repeating the range checks.
const KvnDevInfoEntry* IOCTL::CurrentEntry() const {
    if (iCurDevIndex < 0 || iCurDevIndex >= iKvnDevCount ||
        iCurDevIndex >= static_cast<std::int32_t>(kv::codec::kMaxCodecs)) {
        return nullptr;
    }
    return &KvnDevInfo[iCurDevIndex];
}

// A flag in the entry is not enough: the matching driver must also have been found on this system.
bool IOCTL::Routable(const KvnDevInfoEntry& entry) const {
    return (fKvlHDDrvExist && Has(entry, bKvnDrv)) || (fKvnUSBDrvExist && Has(entry, bKvnUSBDrv));
}

int IOCTL::OpenDevice(int index) {
    if (index < 0 || index >= iKvnDevCount || index >= static_cast<int>(kv::codec::kMaxCodecs)) {
        return 0;
    }
    const KvnDevInfoEntry& entry = KvnDevInfo[index];
    if (!Has(entry, bKvnDrv)) {
        return 0;
    }
    // A path filling the whole field has lost its end; a shortened one
    // would name another device.
    if (strnlen(entry.cInterfaceName, sizeof(entry.cInterfaceName)) >=
        sizeof(entry.cInterfaceName)) {
        KV_LOG("IOCTL::OpenDevice", "entry %d has no terminated interface path", index);
        return 0;
    }
    iCurDevIndex = index;
    // Whatever the driver says below, the entry's own address is the fallback,
    // never the previous entry's.
    DrvCodecInfo[0] = entry.CodecAdr;
    DrvCodecInfo[1] = 0;

    DeviceIntr* channel = ReplaceChannel(entry.cInterfaceName);
    if (channel->m_linkStatus[DevAudio] == 0) {
        return 0;
    }

    std::uint8_t answer[kv::codec::kCodecAddressBytes] = {};
    if (QueryCodecAddress(answer)) {
        std::memcpy(DrvCodecInfo, answer, sizeof(answer));
    } else {
        KV_LOG("IOCTL::OpenDevice", "codec address of entry %d not read, using CodecAdr=%u", index,
               static_cast<unsigned>(entry.CodecAdr));
    }
    return 1;
}

bool IOCTL::QueryCodecAddress(std::uint8_t (&answer)[kv::codec::kCodecAddressBytes]) {
    // Without the mutex: the query reaches the driver only, not the codec.
    DWORD returned = 0;
    return TransmitProperty(kv::filter::KSPROPSETID_PrivateDriver, kv::codec::kPropertyCodecAddress,
                            KSPROPERTY_TYPE_GET, answer, sizeof(answer), &returned) &&
           returned >= 1;
}

template <class Send> int IOCTL::OnChannel(DWORD code, DWORD* returned, Send send) {
    DWORD ignored = 0;
    DWORD* count = returned ? returned : &ignored;
    *count = 0;
    kv::DeviceFile device(m_devices, m_pDeviceIntr->OpenPath());
    if (!device) {
        CDebugLog::Print("ASIO open %s failed error=%lu", m_pDeviceIntr->path,
                         static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    if (!send(device.Get(), count)) {
        CDebugLog::Print("ASIO request %08lX on %s failed error=%lu",
                         static_cast<unsigned long>(code), m_pDeviceIntr->path,
                         static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    return 1;
}

int IOCTL::Transmit(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    return OnChannel(code, returned, [&](HANDLE device, DWORD* count) {
        return m_devices.DeviceIoControl(device, code, in, inSize, out, outSize, count, nullptr) !=
               FALSE;
    });
}

int IOCTL::TransmitProperty(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                            DWORD* returned) {
    return OnChannel(kv::filter::kIoctlKsProperty, returned, [&](HANDLE device, DWORD* count) {
        return kv::filter::SendProperty(m_devices, device, set, id, flags, value, valueSize, count);
    });
}

template <class Send> int IOCTL::Locked(Send send) {
    if (!m_pDeviceIntr || m_pDeviceIntr->m_linkStatus[DevAudio] == 0) {
        return 0;
    }
    ChannelHold hold(m_pDeviceIntr.get());
    if (!hold.Held()) {
        return 0;
    }
    return send();
}

int IOCTL::LockedRequest(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) {
    return Locked([&] { return Transmit(code, in, inSize, out, outSize, returned); });
}

int IOCTL::LockedProperty(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                          DWORD* returned) {
    return Locked([&] { return TransmitProperty(set, id, flags, value, valueSize, returned); });
}

int IOCTL::KvnDevIOCtl(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                       DWORD* returned) {
    const KvnDevInfoEntry* entry = CurrentEntry();
    const std::uint32_t entryFlags = entry ? entry->dwFlags : 0;
    CDebugLog::Print(
        "ASIO KvnDevIOCtl KvnDevInfo[iCurDevIndex].bKvnDrv=%d,KvnDevInfo[iCurDevIndex].bHDADrv=%d",
        (entryFlags & bKvnDrv) ? 1 : 0, (entryFlags & bHDADrv) ? 1 : 0);
    if (!(entryFlags & bKvnDrv) || (entryFlags & bHDADrv)) {
        return 0;
    }
    if (!m_pDeviceIntr) {
        return 0;
    }
    CDebugLog::Print("ASIO KvnDevIOCtl DeviceIntr->m_linkStatus[DevAudio]=%d",
                     static_cast<int>(m_pDeviceIntr->m_linkStatus[DevAudio]));
    if (m_pDeviceIntr->m_linkStatus[DevAudio] == 0) {
        return 0;
    }
    ChannelHold hold(m_pDeviceIntr.get());
    if (!hold.Held()) {
        return 0;
    }
    CDebugLog::Print("ASIO audio interface=%s", m_pDeviceIntr->path);
    return TransmitProperty(set, id, flags, value, valueSize, returned);
}

int IOCTL::USBDevIOCtl(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                       DWORD* returned) {
    if (!fKvnUSBDrvExist) {
        return 0;
    }
    return LockedProperty(set, id, flags, value, valueSize, returned);
}

int IOCTL::PropertyVerb(bool usb, ULONG flags, std::uint32_t* value, DWORD* returned) {
    const GUID& set = kv::filter::KSPROPSETID_PrivateDriver;
    const ULONG id = kv::codec::kPropertyCodecVerb;
    return usb ? USBDevIOCtl(set, id, flags, value, sizeof(*value), returned)
               : KvnDevIOCtl(set, id, flags, value, sizeof(*value), returned);
}

// The response comes back in the same request and waits in dwDrvResponse until ReadCodecResponse
// picks it up. Failures and verbs that read nothing store 0, so an earlier verb's response cannot
// be taken for this one's.
int IOCTL::ClassDriverVerb(std::uint32_t verb) {
    const KvnDevInfoEntry* entry = CurrentEntry();
    if (!entry || !Has(*entry, bKvnDrv) || !Has(*entry, bHDADrv) || !m_pDeviceIntr ||
        m_pDeviceIntr->m_linkStatus[DevAudio] == 0) {
        dwDrvResponse = 0;
        return 0;
    }
    kv::codec::HdaVerbIn in = {1, verb};
    kv::codec::HdaVerbOut out = {};
    DWORD returned = 0;
    int ok =
        LockedRequest(kv::codec::IOCTL_KVN_HDA_VERB, &in, sizeof(in), &out, sizeof(out), &returned);
    const bool reads = (verb & kv::codec::kVerbReads) != 0;
    // The answer must reach at least to unused1; a shorter one turns a reading verb into a
    // failure. Verbs that only write may return any length.
    if (ok && reads && returned < offsetof(kv::codec::HdaVerbOut, unused1)) {
        CDebugLog::Print("ASIO class driver answered %lu bytes for verb %08lX",
                         static_cast<unsigned long>(returned), static_cast<unsigned long>(verb));
        ok = 0;
    }
    dwDrvResponse = (ok && reads) ? out.response : 0;
    return ok;
}

// The first matching route wins: the property route, then USB, then the class driver.
// ReadCodecResponse tests in the same order, so a response is looked for where its verb was sent;
// change both together.
int IOCTL::PostVerb(std::uint32_t verb) {
    if (bDriverMode == 0) {
        return 0;
    }
    const KvnDevInfoEntry* entry = CurrentEntry();
    if (!entry || !Has(*entry, bKvnDrv) || !Routable(*entry)) {
        return 0;
    }
    if (ServedByKvnDriver(*entry)) {
        return PropertyVerb(false, KSPROPERTY_TYPE_SET, &verb, nullptr);
    }
    if (Has(*entry, bKvnUSBDrv)) {
        return PropertyVerb(true, KSPROPERTY_TYPE_SET, &verb, nullptr);
    }
    if (Has(*entry, bHDADrv)) {
        return ClassDriverVerb(verb);
    }
    return 0;
}

// Returns 0 for a failed read as well as for a genuine response of 0; use the other overload where
// the difference matters.
std::uint32_t IOCTL::ReadCodecResponse() {
    std::uint32_t response = 0;
    ReadCodecResponse(response);
    return response;
}

bool IOCTL::ReadCodecResponse(std::uint32_t& response) {
    response = 0;
    if (bDriverMode == 0) {
        return false;
    }
    const KvnDevInfoEntry* entry = CurrentEntry();
    if (!entry || !Has(*entry, bKvnDrv) || !Routable(*entry)) {
        return false;
    }
    const bool usb = !ServedByKvnDriver(*entry) && Has(*entry, bKvnUSBDrv);
    if (ServedByKvnDriver(*entry) || usb) {
        std::uint32_t value = 0;
        DWORD returned = 0;
        if (!PropertyVerb(usb, KSPROPERTY_TYPE_GET, &value, &returned)) {
            return false;
        }
        // A partial value is dropped whole: 2 returned bytes, for example, are fewer than the 4 of
        // a response and give false.
        if (returned < sizeof(value)) {
            CDebugLog::Print("ASIO codec response of %lu bytes dropped",
                             static_cast<unsigned long>(returned));
            return false;
        }
        response = value;
        return true;
    }
    if (Has(*entry, bHDADrv)) {
        // The class driver hands the answer back with the verb itself.
        response = dwDrvResponse;
        return true;
    }
    return false;
}

// The records are input and output at once, so the caller's array is overwritten with the
// responses. The upper limit on count keeps the byte size within a DWORD, and refusing 0 keeps
// count - 1 below from wrapping.
int IOCTL::BridgeVerbIOCtl(DWORD count, void* records) {
    const KvnDevInfoEntry* entry = CurrentEntry();
    if (!entry || !Has(*entry, bKvnDrv) || count == 0 || !records ||
        count > MAXDWORD / sizeof(kv::codec::BridgeVerbRecord)) {
        return 0;
    }
    const DWORD bytes = count * sizeof(kv::codec::BridgeVerbRecord);
    DWORD returned = 0;
    if (!LockedRequest(kv::codec::IOCTL_KVN_BRIDGE_VERB, records, bytes, records, bytes,
                       &returned)) {
        return 0;
    }
    // Every record's response must have come back.
    const DWORD needed = (count - 1) * sizeof(kv::codec::BridgeVerbRecord) +
                         offsetof(kv::codec::BridgeVerbRecord, reserved1);
    // The last record may lack its tail from reserved1 on, since nothing after the response is
    // used.
    if (returned < needed) {
        CDebugLog::Print("ASIO bridge answered %lu of %lu bytes",
                         static_cast<unsigned long>(returned), static_cast<unsigned long>(bytes));
        return 0;
    }
    return 1;
}

// Bridged entries get the verb and its response in one step, with the response left in
// dwBridgeResponse; the others go to PostVerb and need a separate read. The old bridge response is
// cleared before the attempt, so a failure does not leave it standing.
int IOCTL::SendCodecVerb(std::uint32_t verb) {
    const KvnDevInfoEntry* entry = CurrentEntry();
    if (!entry || !Has(*entry, bBridged)) {
        return PostVerb(verb);
    }
    dwBridgeResponse = 0;
    if (bDriverMode == 0) {
        return MailboxVerb(verb);
    }
    if (!fKvlHDDrvExist || !ServedByKvnDriver(*entry)) {
        return 0;
    }
    kv::codec::BridgeVerbRecord record = {verb, 0, 0, 0};
    // The request can succeed while the record still holds kNoResponse; that counts as a failed
    // verb.
    if (!BridgeVerbIOCtl(1, &record) || record.response == kv::codec::kNoResponse) {
        return 0;
    }
    dwBridgeResponse = record.response;
    return 1;
}

// Sends one verb and returns the bits loBit to hiBit of its response. A result of 0 can be a real
// value or a failure, so a caller that must tell them apart passes ok, which is 1 only after a
// response was obtained.
std::uint32_t IOCTL::CodecVerbField(std::uint8_t cad, std::uint8_t nid, std::uint8_t verbId4,
                                    std::uint16_t payload16, std::uint32_t* ok, std::uint8_t hiBit,
                                    std::uint8_t loBit) {
    std::uint32_t done = 0;
    std::uint32_t* result = ok ? ok : &done;
    *result = 0;
    // Another process's verb between this verb and its response would hand
    // back the other's answer.
    ChannelHold hold(m_pDeviceIntr.get());
    // Only a working channel whose mutex could not be taken ends the call here. With no channel or
    // a dead one the call goes on, and the route chosen below decides whether it can do without.
    if (m_pDeviceIntr && m_pDeviceIntr->m_linkStatus[DevAudio] && !hold.Held()) {
        return 0;
    }
    const std::uint32_t verb = kv::codec::MakeVerb4(cad, nid, verbId4, payload16);
    if (!SendCodecVerb(verb)) {
        return 0;
    }
    const KvnDevInfoEntry* entry = CurrentEntry();
    std::uint32_t response = dwBridgeResponse;
    // For a bridged entry the first test is false, so ReadCodecResponse is not called and the
    // value from dwBridgeResponse stands; for other entries the call overwrites it.
    if (!(entry && Has(*entry, bBridged)) && !ReadCodecResponse(response)) {
        CDebugLog::Print("ASIO no response to verb %08lX", static_cast<unsigned long>(verb));
        return 0;
    }
    *result = 1;
    return kv::codec::VerbField(response, hiBit, loBit);
}

int IOCTL::USBCodecVerb(std::uint32_t verb, std::uint32_t* response) {
    if (!fKvnUSBDrvExist || !response) {
        return 0;
    }
    ChannelHold hold(m_pDeviceIntr.get());
    if (!hold.Held()) {
        return 0;
    }
    const GUID& set = kv::filter::KSPROPSETID_PrivateDriver;
    const ULONG id = kv::codec::kPropertyCodecVerb;
    if (!LockedProperty(set, id, KSPROPERTY_TYPE_SET, &verb, sizeof(verb), nullptr)) {
        return 0;
    }
    std::uint32_t value = 0;
    DWORD returned = 0;
    if (!LockedProperty(set, id, KSPROPERTY_TYPE_GET, &value, sizeof(value), &returned) ||
        returned < sizeof(value)) {
        return 0;
    }
    *response = value;
    return 1;
}
