// The codec table: every HD Audio codec a supported driver serves and every
// device of the maker's USB audio driver, with their IDs and codec
// addresses, and the codecs that answer behind a bridge-host codec.

#include "codec/ioctl.h"

#include "codec/codec_ids.h"
#include "codec/codec_protocol.h"
#include "codec/device_search.h"
#include "codec/device_text.h"
#include "platform/device_handles.h"
#include "filter/private_properties.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

using kv::codec::bBridged;
using kv::codec::bHDADrv;
using kv::codec::bKvnDrv;
using kv::codec::bKvnUSBDrv;
using kv::codec::HdaDriver;
using kv::codec::kDetailBytes;
using kv::codec::kInstanceIdChars;
using kv::codec::kMaxCodecs;
using kv::codec::NamesHdaDriver;

namespace {

// The highest codec address the class-driver probe tries.
constexpr std::uint32_t kLastCodecAddress = 14;
// The flags a bridged entry takes over from its host: the route bits.
constexpr std::uint32_t kRouteBits = 0x3F;

// The address is cut to four bits, but the verb must leave bits 31..28 clear itself, since the two
// are only ORed: address 2 with kVerbVendorId 0x000F0000 gives 0x200F0000.
constexpr std::uint32_t AtAddress(std::uint32_t address, std::uint32_t verb) {
    return ((address & 0xF) << 28) | verb;
}

constexpr std::int32_t kTableSize = static_cast<std::int32_t>(kMaxCodecs);

} // namespace

void IOCTL::SearchHDACodec() {
    constexpr const char* kName = "IOCTL::SearchHDACodec";
    ResetDevInfo();
    if (fKvlHDDrvExist) {
        KV_LOG(kName);
        bDriverMode = 1;
        SearchHDACodecByKvnHDA();
    }
    if (fKvportRunning) {
        KV_LOG(kName);
        bDriverMode = 0;
    }
    if (fKvnIfaceExist) {
        KV_LOG(kName);
        bDriverMode = 1;
    }
    if (fKvnUSBDrvExist) {
        KV_LOG(kName);
        bDriverMode = 1;
        SearchHDACodecByKvnUSBAud();
    }
    MergeDevInfo();
    if (iKvnDevCount >= 1) {
        SearchBridgedCodec();
    }
    KV_LOG(kName, "iKvnDevCount=%d,bDriverMode=%d", static_cast<int>(iKvnDevCount),
           static_cast<int>(bDriverMode));
}

// The searches append at iKvnDrvDevCount, so the counts must be back at 0 before either of them
// runs. Clearing both arrays also leaves the slots past the count all zero.
void IOCTL::ResetDevInfo() {
    iKvnDevCount = 0;
    iKvnDrvDevCount = 0;
    iCurDevIndex = 0;
    std::memset(KvnDevInfo, 0, sizeof(KvnDevInfo));
    std::memset(KvnDrvDevInfo, 0, sizeof(KvnDrvDevInfo));
}

void IOCTL::SearchHDACodecByKvnHDA() {
    constexpr const char* kName = "IOCTL::SearchHDACodecByKvnHDA";
    kv::DeviceInfoList list(m_devices,
                            m_devices.SetupDiGetClassDevsA(&kv::codec::kDevClassMedia, nullptr,
                                                           nullptr, DIGCF_PRESENT));
    if (!list) {
        KV_LOG(kName, "no media devices error=%lu", static_cast<unsigned long>(GetLastError()));
        return;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!m_devices.SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
            break;
        }
        if (iKvnDrvDevCount >= kTableSize) {
            KV_LOG(kName, "table full, device %lu and later not examined",
                   static_cast<unsigned long>(index));
            break;
        }
        // A device that fails any step leaves its slot to the next one.
        KvnDevInfoEntry entry = {};
        if (TakeHDADevice(list.Get(), device, entry)) {
            KvnDrvDevInfo[iKvnDrvDevCount++] = entry;
            KV_LOG(kName, "iKvnDrvDevCount=%d", static_cast<int>(iKvnDrvDevCount));
        }
    }
    CloseChannel();
}

bool IOCTL::TakeHDADevice(HDEVINFO set, SP_DEVINFO_DATA& device, KvnDevInfoEntry& entry) {
    constexpr const char* kName = "IOCTL::SearchHDACodecByKvnHDA";
    wchar_t instanceId[MAX_PATH] = {};
    if (!m_devices.SetupDiGetDeviceInstanceIdW(set, &device, instanceId, kInstanceIdChars,
                                               nullptr)) {
        return false;
    }
    instanceId[kInstanceIdChars] = L'\0';
    if (!std::wcsstr(instanceId, L"HDAUDIO") && !std::wcsstr(instanceId, L"INTELAUDIO")) {
        return false;
    }
    kv::LocalBuffer serviceText;
    if (kv::codec::ReadDevicePropertyW(m_devices, set, device, SPDRP_SERVICE, serviceText) !=
        kv::codec::PropertyRead::Ok) {
        return false;
    }
    const wchar_t* service = serviceText.As<wchar_t>();
    const bool classDriver = NamesHdaDriver(service, HdaDriver::Class);
    if (!classDriver && !NamesHdaDriver(service, HdaDriver::Vendor)) {
        return false;
    }

    wchar_t path[MAX_PATH] = {};
    if (classDriver) {
        KV_LOG(kName, "HdAudAddService");
        KV_LOG(kName, "GetMSHDAudioInterface=%d", 1);
        // The class driver takes its verbs on any of the function's audio
        // interfaces; without one the function cannot be reached.
        if (!FindAudioInterface(instanceId, nullptr, path)) {
            KV_LOG(kName, "class driver device without an audio interface");
            return false;
        }
    } else {
        const int found = FindHDAudioInterface(instanceId, path);
        KV_LOG(kName, "FindHDAudioInterface=%d", found);
        if (!found) {
            return false;
        }
    }

    entry.dwFlags = classDriver ? bHDADrv : 0;
    KV_LOG(kName);
    const kv::codec::CodecIds ids = kv::codec::ParseCodecIds(instanceId);
    entry.wVID = ids.wVID;
    entry.wDID = ids.wDID;
    entry.wSubVID = ids.wSubVID;
    entry.wSubDID = ids.wSubDID;
    KV_LOG(kName, "wVID=%d,wDID=%d,wSubVID=%d,wSubDID=%d", entry.wVID, entry.wDID, entry.wSubVID,
           entry.wSubDID);
    kv::codec::ToAnsi(entry.cInterfaceName, sizeof(entry.cInterfaceName), path);

    DeviceIntr* channel = ReplaceChannel(entry.cInterfaceName);
    int ok = 0;
    if (classDriver) {
        ok = GetCodecAddressWithHDADrv(entry);
        KV_LOG(kName, "GetCodecAddressWithHDADrv=%d", ok);
    } else {
        if (channel->m_linkStatus[DevAudio] == 1) {
            std::uint8_t answer[kv::codec::kCodecAddressBytes] = {};
            ok = QueryCodecAddress(answer);
            if (ok) {
                iCodecAdr = answer[0];
            }
        }
        KV_LOG(kName, "GetCodecAddress=%d", ok);
    }
    if (!ok) {
        return false;
    }
    KV_LOG(kName);
    entry.CodecAdr = static_cast<std::uint8_t>(iCodecAdr & 0xFF);
    CloseChannel();
    return true;
}

int IOCTL::GetCodecAddressWithHDADrv(const KvnDevInfoEntry& entry) {
    constexpr const char* kName = "IOCTL::GetCodecAddressWithHDADrv";
    const std::uint32_t dwFindVDID = (static_cast<std::uint32_t>(entry.wVID) << 16) | entry.wDID;
    const std::uint32_t dwFindSSID =
        (static_cast<std::uint32_t>(entry.wSubVID) << 16) | entry.wSubDID;
    // One class-driver verb; the response, or nothing.
    auto verb = [&](std::uint32_t word, std::uint32_t& response) {
        kv::codec::HdaVerbIn in = {1, word};
        kv::codec::HdaVerbOut out = {};
        DWORD returned = 0;
        const int sent = LockedRequest(kv::codec::IOCTL_KVN_HDA_VERB, &in, sizeof(in), &out,
                                       sizeof(out), &returned) &&
                         returned >= offsetof(kv::codec::HdaVerbOut, unused1);
        response = sent ? out.response : 0;
        return sent;
    };
    for (std::uint32_t address = 0; address <= kLastCodecAddress; ++address) {
        KV_LOG(kName, "i=%d", static_cast<int>(address));
        std::uint32_t dwVendorID = 0;
        int bSuccess = verb(AtAddress(address, kv::codec::kVerbVendorId), dwVendorID);
        KV_LOG(kName, "bSuccess=%d", bSuccess);
        if (!bSuccess) {
            continue;
        }
        KV_LOG(kName, "dwVendorID=%d", static_cast<int>(dwVendorID));
        std::uint32_t dwSubSysID = 0;
        bSuccess = verb(AtAddress(address, kv::codec::kVerbSubsystemId), dwSubSysID);
        KV_LOG(kName, "bSuccess=%d", bSuccess);
        if (!bSuccess) {
            continue;
        }
        KV_LOG(kName, "dwSubSysID=%d", static_cast<int>(dwSubSysID));
        KV_LOG(kName, "dwFindVDID=%d,dwFindSSID=%d", static_cast<int>(dwFindVDID),
               static_cast<int>(dwFindSSID));
        if (dwVendorID == dwFindVDID && dwSubSysID == dwFindSSID) {
            KV_LOG(kName, "iCodecAdr=%d", static_cast<int>(address));
            iCodecAdr = address;
            KV_LOG(kName, "iCodecAdr=%d,bResult=%d", static_cast<int>(iCodecAdr), 1);
            return 1;
        }
    }
    return 0;
}

void IOCTL::SearchHDACodecByKvnUSBAud() {
    constexpr const char* kName = "IOCTL::SearchHDACodecByKvnUSBAud";
    KV_LOG(kName, "iKvnDrvDevCount=%d", static_cast<int>(iKvnDrvDevCount));
    iCodecAdr = 0;
    kv::DeviceInfoList list(
        m_devices, m_devices.SetupDiGetClassDevsA(&kv::codec::kCategoryAudio, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (list) {
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA device = {};
            device.cbSize = sizeof(device);
            if (!m_devices.SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
                break;
            }
            if (iKvnDrvDevCount >= kTableSize) {
                KV_LOG(kName, "table full, device %lu and later not examined",
                       static_cast<unsigned long>(index));
                break;
            }
            KvnDevInfoEntry entry = {};
            if (TakeUSBDevice(list.Get(), device, entry)) {
                KvnDrvDevInfo[iKvnDrvDevCount++] = entry;
                KV_LOG(kName, "iKvnDrvDevCount=%d", static_cast<int>(iKvnDrvDevCount));
            }
        }
    } else {
        KV_LOG(kName, "no audio interfaces error=%lu", static_cast<unsigned long>(GetLastError()));
    }
    CloseChannel();
}

bool IOCTL::TakeUSBDevice(HDEVINFO set, SP_DEVINFO_DATA& device, KvnDevInfoEntry& entry) {
    constexpr const char* kName = "IOCTL::SearchHDACodecByKvnUSBAud";
    kv::LocalBuffer service;
    if (kv::codec::ReadDevicePropertyA(m_devices, set, device, SPDRP_SERVICE, service) !=
        kv::codec::PropertyRead::Ok) {
        return false;
    }
    KV_LOG(kName, "GetRegistryProperty=%s", service.As<char>());
    wchar_t wideService[MAX_PATH] = {};
    kv::codec::ToWide(wideService, MAX_PATH, service.As<char>());
    if (!kv::codec::HoldsUpperCased(wideService, L"KVNUSBAD")) {
        return false;
    }

    kv::LocalBuffer hardwareIds;
    if (kv::codec::ReadDevicePropertyA(m_devices, set, device, SPDRP_HARDWAREID, hardwareIds) !=
            kv::codec::PropertyRead::Ok ||
        hardwareIds.As<char>()[0] == '\0') {
        return false;
    }
    char tcRegHardwareId[MAX_PATH] = {};
    kv::codec::CopyTerminated(tcRegHardwareId, sizeof(tcRegHardwareId), hardwareIds.As<char>());
    CharUpperBuffA(tcRegHardwareId, static_cast<DWORD>(std::strlen(tcRegHardwareId)));
    KV_LOG(kName, "bGotID lpHWID=%s,tcRegHardwareId=%s", hardwareIds.As<char>(), tcRegHardwareId);

    entry.dwFlags = bKvnUSBDrv;
    KV_LOG(kName, "KvnDrvDevInfo[iKvnDrvDevCount].bKvnUSBDrv=%d", 1);

    // The device's first audio interface. Any error other than the end of
    // the list ends the walk too: the next index would meet it again.
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    constexpr DWORD count = 0;
    if (!m_devices.SetupDiEnumDeviceInterfaces(set, &device, &kv::codec::kCategoryAudio, count,
                                               &data)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_ITEMS) {
            KV_LOG(kName, "SetupDiEnumDeviceInterfaces=%x count=%d", static_cast<unsigned>(error),
                   static_cast<int>(count));
        }
        return false;
    }
    KV_LOG(kName, "SetupDiEnumDeviceInterfaces ok count=%d", static_cast<int>(count));

    DWORD required = 0;
    if (m_devices.SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    KV_LOG(kName, "SetupDiGetDeviceInterfaceDetail get length=%d count=%d",
           static_cast<int>(required), static_cast<int>(count));
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_A header;
        char bytes[kDetailBytes];
    } detail = {};
    constexpr DWORD kHeader = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    KV_LOG(kName, "size1=%d size2=%d", static_cast<int>(kHeader), static_cast<int>(kHeader));
    detail.header.cbSize = kHeader;
    if (!m_devices.SetupDiGetDeviceInterfaceDetailA(set, &data, &detail.header, kDetailBytes,
                                                    nullptr, nullptr)) {
        KV_LOG(kName,
               "SetupDiGetDeviceInterfaceDetailW fail=%x requiredLength=%d "
               "count=%d",
               static_cast<unsigned>(GetLastError()), static_cast<int>(required),
               static_cast<int>(count));
        return false;
    }
    detail.bytes[kDetailBytes - 1] = '\0';
    KV_LOG(kName, "bGotDevInstancePath=1 count=%d", static_cast<int>(count));
    // A cut path would name another interface.
    if (std::strlen(detail.header.DevicePath) >= sizeof(entry.cInterfaceName)) {
        KV_LOG(kName, "interface path too long");
        return false;
    }
    kv::codec::CopyTerminated(entry.cInterfaceName, sizeof(entry.cInterfaceName),
                              detail.header.DevicePath);
    KV_LOG(kName, "KvnDrvDevInfo[iKvnDrvDevCount].cInterfaceName=%s", entry.cInterfaceName);

    ReplaceChannel(entry.cInterfaceName);
    // A codec that does not answer is entered all the same, with IDs 0.
    std::uint32_t response = 0;
    if (!USBCodecVerb(kv::codec::kVerbVendorId, &response)) {
        response = 0;
    }
    entry.wVID = static_cast<std::uint16_t>(response >> 16);
    entry.wDID = static_cast<std::uint16_t>(response & 0xFFFF);
    entry.CodecAdr = static_cast<std::uint8_t>(iCodecAdr & 0xFF);
    return true;
}

// Copies the driver entries index for index and sets iKvnDevCount to their number instead of
// adding to it. The flag goes into the source entry first, so both arrays carry it.
void IOCTL::MergeDevInfo() {
    const std::int32_t count =
        iKvnDrvDevCount < 0 ? 0 : (iKvnDrvDevCount > kTableSize ? kTableSize : iKvnDrvDevCount);
    for (std::int32_t i = 0; i < count; ++i) {
        KvnDrvDevInfo[i].dwFlags |= bKvnDrv;
        KvnDevInfo[i] = KvnDrvDevInfo[i];
    }
    iKvnDevCount = count;
}

void IOCTL::SearchBridgedCodec() {
    constexpr const char* kName = "IOCTL::SearchBridgedCodec";
    const std::int32_t count0 = iKvnDevCount;
    int bridgeFound = 0;
    for (std::int32_t i = 0; i < count0; ++i) {
        if (!OpenDevice(i)) {
            continue;
        }
        const KvnDevInfoEntry host = KvnDevInfo[i];
        if (host.wVID != kv::codec::KORVAN_VENDOR_ID ||
            host.wDID != kv::codec::BRIDGE_HOST_DEVICE_ID) {
            continue;
        }
        bDriverMode = 1;
        // The bound before the slot: a full table takes no more entries.
        if (iKvnDevCount >= kTableSize) {
            KV_LOG(kName, "table full, no bridged entry behind entry %d", static_cast<int>(i));
            continue;
        }
        KvnDevInfoEntry bridged = {};
        if (!ProbeBridgedCodec(host, bridgeFound, bridged)) {
            KV_LOG(kName, "no codec behind entry %d", static_cast<int>(i));
            continue;
        }
        bridged.dwFlags = (host.dwFlags & kRouteBits) | bBridged;
        bridged.CodecAdr = host.CodecAdr;
        std::memcpy(bridged.cInterfaceName, host.cInterfaceName, sizeof(bridged.cInterfaceName));
        KvnDevInfo[iKvnDevCount++] = bridged;
        KV_LOG(kName, "bridged wVID=%d,wDID=%d,wSubVID=%d,wSubDID=%d iKvnDevCount=%d", bridged.wVID,
               bridged.wDID, bridged.wSubVID, bridged.wSubDID, static_cast<int>(iKvnDevCount));
    }
}

// Tries the bridge control code if the driver serves the host, and otherwise, or if that fails,
// the host's coefficient mailbox. The caller keeps bridgeFound from host to host: an answer with
// the maker's vendor ID sets it and no answer clears it. While it is set, an answer from another
// vendor, or a host not served that way, ends the probe without trying the mailbox. Only a true
// result fills bridged.
bool IOCTL::ProbeBridgedCodec(const KvnDevInfoEntry& host, int& bridgeFound,
                              KvnDevInfoEntry& bridged) {
    if (kv::codec::ServedByKvnDriver(host)) {
        kv::codec::BridgeVerbRecord record = {AtAddress(host.CodecAdr, kv::codec::kVerbVendorId), 0,
                                              0, 0};
        const bool answered =
            BridgeVerbIOCtl(1, &record) && record.response != kv::codec::kNoResponse;
        if (!answered) {
            bridgeFound = 0;
        } else if ((record.response >> 16) != kv::codec::KORVAN_VENDOR_ID) {
            if (bridgeFound) {
                return false;
            }
        } else {
            bridgeFound = 1;
            bridged.wVID = static_cast<std::uint16_t>(record.response >> 16);
            bridged.wDID = static_cast<std::uint16_t>(record.response & 0xFFFF);
            kv::codec::BridgeVerbRecord subsystem = {
                AtAddress(host.CodecAdr, kv::codec::kVerbSubsystemId), 0, 0, 0};
            // A failed read does not drop the codec; both subsystem halves then become 0xFFFF.
            const std::uint32_t s =
                BridgeVerbIOCtl(1, &subsystem) ? subsystem.response : kv::codec::kNoResponse;
            bridged.wSubVID = static_cast<std::uint16_t>(s >> 16);
            bridged.wSubDID = static_cast<std::uint16_t>(s & 0xFFFF);
            return true;
        }
    } else if (bridgeFound) {
        return false;
    }

    // The coefficient mailbox of the host codec.
    if (!MailboxVerb(kv::codec::kVerbVendorId) ||
        (dwBridgeResponse >> 16) != kv::codec::KORVAN_VENDOR_ID) {
        return false;
    }
    bridged.wVID = kv::codec::KORVAN_VENDOR_ID;
    // Must be taken before the next MailboxVerb, which starts by clearing dwBridgeResponse.
    bridged.wDID = static_cast<std::uint16_t>(dwBridgeResponse & 0xFFFF);
    if (MailboxVerb(kv::codec::kVerbSubsystemId)) {
        bridged.wSubVID = static_cast<std::uint16_t>(dwBridgeResponse >> 16);
        bridged.wSubDID = static_cast<std::uint16_t>(dwBridgeResponse & 0xFFFF);
    } else {
        // The codec has already given its vendor ID, so it is kept and takes the host's subsystem
        // IDs.
        bridged.wSubVID = host.wSubVID;
        bridged.wSubDID = host.wSubDID;
    }
    return true;
}
