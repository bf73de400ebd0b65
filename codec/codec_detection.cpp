// Which routes to a codec the machine has: an HD Audio function served by a
// driver the system can talk to, the port driver, the private codec-I/O
// interface and the maker's USB audio driver.

#include "codec/ioctl.h"

#include "codec/codec_protocol.h"
#include "codec/device_search.h"
#include "codec/device_text.h"
#include "codec/kvport_loader.h"
#include "platform/device_handles.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

#include <cstring>
#include <cwchar>

using kv::codec::HdaDriver;
using kv::codec::kDetailBytes;
using kv::codec::kInstanceIdChars;
using kv::codec::NamesHdaDriver;

namespace {

// The description keeps 255 bytes and the terminator.
constexpr std::size_t kDescriptionBytes = 256;

// Either marker may stand anywhere in the ID, but the match is case-sensitive, so an ID spelt in
// lower case would be passed over.
bool HoldsHDAudioMarker(const char* hardwareId) {
    return std::strstr(hardwareId, "HDAUDIO") != nullptr ||
           std::strstr(hardwareId, "INTELAUDIO") != nullptr;
}

} // namespace

int IOCTL::InitIOCTL(std::uint16_t resourceId, const char* resourceType, int findHD, int loadPort) {
    constexpr const char* kName = "IOCTL::InitIOCTL";
    fKvlHDDrvExist = 0;
    fKvportRunning = 0;
    fKvnIfaceExist = 0;
    fKvnUSBDrvExist = 0;
    bDriverMode = 0;
    CloseChannel();
    szDeviceID[0] = '\0';
    szParentID[0] = '\0';
    szDriverInterface[0] = '\0';
    szDeviceDesc[0] = '\0';

    if (findHD) {
        KV_LOG(kName);
        fKvlHDDrvExist =
            FindKvHDADevice(szDeviceID, szParentID, szDriverInterface, szDeviceDesc) ? 1 : 0;
        KV_LOG(kName, "FindKvHDADevice=%d", static_cast<int>(fKvlHDDrvExist));
    }
    if (loadPort) {
        KV_LOG(kName);
        fKvportRunning = LoadKvportDriver(m_devices, resourceId, resourceType) ? 1 : 0;
        KV_LOG(kName, "LoadKvportDriver=%d", static_cast<int>(fKvportRunning));
    }
    if (!fKvlHDDrvExist && !fKvportRunning) {
        CloseKvportHandle();
        return 0;
    }
    return 1;
}

int IOCTL::FindKvHDADevice(char* deviceId, char* parentId, char* interfacePath, char* description) {
    constexpr const char* kName = "IOCTL::FindKvHDADevice";
    kv::DeviceInfoList list(m_devices,
                            m_devices.SetupDiGetClassDevsA(&kv::codec::kDevClassMedia, nullptr,
                                                           nullptr, DIGCF_PRESENT));
    if (!list) {
        KV_LOG(kName, "no media devices error=%lu", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!m_devices.SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
            break;
        }
        kv::LocalBuffer hardwareIds;
        if (kv::codec::ReadDevicePropertyA(m_devices, list.Get(), device, SPDRP_HARDWAREID,
                                           hardwareIds) != kv::codec::PropertyRead::Ok) {
            continue;
        }
        // The first ID of the list is the most specific one.
        const char* hardwareId = hardwareIds.As<char>();
        if (!HoldsHDAudioMarker(hardwareId)) {
            continue;
        }

        kv::codec::CopyTerminated(deviceId, MAX_PATH, hardwareId);
        parentId[0] = '\0';
        DEVINST parent = 0;
        if (m_devices.CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
            // One byte short, so that a full answer still ends here.
            char id[MAX_PATH] = {};
            if (m_devices.CM_Get_Device_IDA(parent, id, MAX_PATH - 1, 0) == CR_SUCCESS) {
                kv::codec::CopyTerminated(parentId, MAX_PATH, id);
            }
        }
        description[0] = '\0';
        kv::LocalBuffer text;
        if (kv::codec::ReadDevicePropertyA(m_devices, list.Get(), device, SPDRP_DEVICEDESC, text) ==
            kv::codec::PropertyRead::Ok) {
            kv::codec::CopyTerminated(description, kDescriptionBytes, text.As<char>());
        }
        kv::LocalBuffer serviceText;
        const char* service = "";
        if (kv::codec::ReadDevicePropertyA(m_devices, list.Get(), device, SPDRP_SERVICE,
                                           serviceText) == kv::codec::PropertyRead::Ok) {
            service = serviceText.As<char>();
        }
        wchar_t wideId[MAX_PATH] = {};
        kv::codec::ToWide(wideId, MAX_PATH, deviceId);
        KV_LOG(kName, "buf=%s", service);
        KV_LOG(kName, "deviceID=%s", deviceId);

        int found = 0;
        wchar_t path[MAX_PATH] = {};
        if (std::strstr(service, "SndWireDsp")) {
            KV_LOG(kName);
            found = FindHDAudioInterface(wideId, path);
            KV_LOG(kName, "FindSoundWireAcxAudioInterface=%d", found);
        }
        if (NamesHdaDriver(service, HdaDriver::Vendor)) {
            KV_LOG(kName);
            found = FindHDAudioInterface(wideId, path);
            KV_LOG(kName, "FindHDAudioInterface=%d", found);
        }
        if (NamesHdaDriver(service, HdaDriver::Class)) {
            KV_LOG(kName);
            found = 1;
            KV_LOG(kName, "GetMSHDAudioInterface=%d", found);
        }
        kv::codec::ToAnsi(interfacePath, MAX_PATH, path);
        KV_LOG(kName, "driverInterface=%s", interfacePath);
        if (found) {
            return 1;
        }
    }
    return 0;
}

int IOCTL::FindHDAudioInterface(const wchar_t* search, wchar_t* path) {
    return FindAudioInterface(search, L"wave", path);
}

int IOCTL::FindAudioInterface(const wchar_t* search, const wchar_t* marker, wchar_t* path) {
    constexpr const char* kName = "IOCTL::FindHDAudioInterface";
    if (!search || !path) {
        return 0;
    }
    path[0] = L'\0';
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_W header;
        BYTE bytes[kDetailBytes];
    } detail = {};

    KV_LOG(kName);
    kv::DeviceInfoList list(
        m_devices, m_devices.SetupDiGetClassDevsA(&kv::codec::kCategoryAudio, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!list) {
        return 0;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!m_devices.SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
            return 0;
        }
        KV_LOG(kName);
        wchar_t instanceId[kInstanceIdChars + 1] = {};
        const BOOL ret = m_devices.SetupDiGetDeviceInstanceIdW(list.Get(), &device, instanceId,
                                                               kInstanceIdChars, nullptr);
        instanceId[kInstanceIdChars] = L'\0';
        char ansiId[MAX_PATH] = {};
        kv::codec::ToAnsi(ansiId, sizeof(ansiId), ret ? instanceId : L"");
        KV_LOG(kName, "ret=%d,pDeviceInstanceID=%s", ret ? 1 : 0, ansiId);
        if (!ret) {
            continue;
        }
        CharUpperBuffW(instanceId, static_cast<DWORD>(std::wcslen(instanceId)));
        if (!std::wcsstr(instanceId, search)) {
            continue;
        }
        // Only the first instance that matches is looked at.
        for (DWORD j = 0;; ++j) {
            SP_DEVICE_INTERFACE_DATA data = {};
            data.cbSize = sizeof(data);
            if (!m_devices.SetupDiEnumDeviceInterfaces(list.Get(), &device,
                                                       &kv::codec::kCategoryAudio, j, &data)) {
                return 0;
            }
            detail = {};
            detail.header.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!m_devices.SetupDiGetDeviceInterfaceDetailW(list.Get(), &data, &detail.header,
                                                            kDetailBytes, nullptr, nullptr)) {
                continue;
            }
            detail.bytes[kDetailBytes - 1] = 0;
            detail.bytes[kDetailBytes - 2] = 0;
            const wchar_t* found = detail.header.DevicePath;
            // A cut path would name another interface.
            if (std::wcslen(found) >= MAX_PATH) {
                KV_LOG(kName, "interface path too long");
                continue;
            }
            kv::codec::CopyTerminated(path, MAX_PATH, found);
            char ansiPath[MAX_PATH] = {};
            kv::codec::ToAnsi(ansiPath, sizeof(ansiPath), path);
            KV_LOG(kName, "deviceInterfaces=%s", ansiPath);
            if (!marker || std::wcsstr(path, marker)) {
                return 1;
            }
        }
    }
}

int IOCTL::FindCodecIoInterface() {
    constexpr const char* kName = "IOCTL::FindCodecIoInterface";
    fKvnIfaceExist = 0;
    kv::DeviceInfoList list(m_devices, m_devices.SetupDiGetClassDevsA(
                                           &kv::codec::GUID_DEVINTERFACE_PrivateCodecIo, nullptr,
                                           nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!list) {
        return 0;
    }
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    // Any interface will do. An error other than the end of the list ends the
    // search too: asking again would only get it again.
    if (!m_devices.SetupDiEnumDeviceInterfaces(
            list.Get(), nullptr, &kv::codec::GUID_DEVINTERFACE_PrivateCodecIo, 0, &data)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_ITEMS) {
            KV_LOG(kName, "SetupDiEnumDeviceInterfaces error=%lu",
                   static_cast<unsigned long>(error));
        }
        return 0;
    }
    DWORD required = 0;
    if (m_devices.SetupDiGetDeviceInterfaceDetailA(list.Get(), &data, nullptr, 0, &required,
                                                   nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || required > kDetailBytes * 64) {
        return 0;
    }
    kv::LocalBuffer detail;
    if (!detail.Allocate(required)) {
        return 0;
    }
    detail.As<SP_DEVICE_INTERFACE_DETAIL_DATA_A>()->cbSize =
        sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!m_devices.SetupDiGetDeviceInterfaceDetailA(list.Get(), &data,
                                                    detail.As<SP_DEVICE_INTERFACE_DETAIL_DATA_A>(),
                                                    required, nullptr, nullptr)) {
        KV_LOG(kName, "detail unreadable error=%lu", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    fKvnIfaceExist = 1;
    return 1;
}

int IOCTL::FindKvnUSBDriver() {
    constexpr const char* kName = "IOCTL::FindKvnUSBDriver";
    fKvnUSBDrvExist = 0;
    kv::DeviceInfoList list(m_devices,
                            m_devices.SetupDiGetClassDevsA(nullptr, nullptr, nullptr,
                                                           DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!list) {
        return 0;
    }
    int result = 0;
    for (DWORD index = 0; !result; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!m_devices.SetupDiEnumDeviceInfo(list.Get(), index, &device)) {
            break;
        }
        // No service, or one that cannot be read: the next device.
        kv::LocalBuffer service;
        if (kv::codec::ReadDevicePropertyA(m_devices, list.Get(), device, SPDRP_SERVICE, service) !=
            kv::codec::PropertyRead::Ok) {
            continue;
        }
        wchar_t wide[MAX_PATH] = {};
        kv::codec::ToWide(wide, MAX_PATH, service.As<char>());
        if (kv::codec::HoldsUpperCased(wide, L"KVNUSBAD")) {
            KV_LOG(kName, "service=%s", service.As<char>());
            result = 1;
        }
    }
    fKvnUSBDrvExist = static_cast<std::uint32_t>(result);
    return result;
}
