#include "tests/sim/sim_setup_api.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kv::sim {
using namespace detail;
namespace {

constexpr DWORD kDetailHeaderBytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr DWORD kDetailHeaderBytesW = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
constexpr DWORD kStubbornBytes = 64;

} // namespace

void SimSetupApi::FailDeviceLists(DWORD error) {
    m_listError = error;
}

void SimSetupApi::FailDeviceListsOf(const GUID& listClass, DWORD error) {
    m_classListErrors.emplace_back(listClass, error);
}

const SimDevice* SimSetupApi::DeviceOf(HDEVINFO set, const SP_DEVINFO_DATA* device) const {
    const auto list = m_lists.find(Token(set));
    if (list == m_lists.end() || !device || device->cbSize != sizeof(SP_DEVINFO_DATA) ||
        device->DevInst == 0) {
        return nullptr;
    }
    const std::size_t index = device->DevInst - 1;
    if (std::find(list->second.begin(), list->second.end(), index) == list->second.end()) {
        return nullptr;
    }
    return &m_devices[index];
}

const SimInterface* SimSetupApi::InterfaceOf(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                             std::size_t* deviceIndex) const {
    if (m_lists.find(Token(set)) == m_lists.end() || !data ||
        data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0) {
        return nullptr;
    }
    const std::size_t device = (data->Reserved >> 16) - 1;
    const std::size_t iface = data->Reserved & 0xFFFF;
    if (device >= m_devices.size() || iface >= m_devices[device].interfaces.size()) {
        return nullptr;
    }
    if (deviceIndex) {
        *deviceIndex = device;
    }
    return &m_devices[device].interfaces[iface];
}

HDEVINFO SimSetupApi::SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    if (m_listError != 0) {
        SetLastError(m_listError);
        return INVALID_HANDLE_VALUE;
    }
    const GUID listClass = classGuid ? *classGuid : GUID{};
    for (const auto& [failing, error] : m_classListErrors) {
        if (IsEqualGUID(failing, listClass)) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::size_t> members;
    for (std::size_t index = 0; index < m_devices.size(); ++index) {
        const SimDevice& device = m_devices[index];
        bool member = (flags & DIGCF_ALLCLASSES) != 0;
        if (!member && (flags & DIGCF_DEVICEINTERFACE)) {
            member = std::any_of(device.interfaces.begin(), device.interfaces.end(),
                                 [&](const SimInterface& iface) {
                                     return IsEqualGUID(iface.interfaceClass, *classGuid);
                                 });
        } else if (!member) {
            member = IsEqualGUID(device.setupClass, *classGuid);
        }
        if (member) {
            members.push_back(index);
        }
    }
    const std::uintptr_t token = m_handles.Next();
    m_lists[token] = std::move(members);
    ++m_listsMade;
    return reinterpret_cast<HDEVINFO>(token);
}

BOOL SimSetupApi::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) {
    const auto list = m_lists.find(Token(set));
    if (list == m_lists.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!device || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (index >= list->second.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    const std::size_t member = list->second[index];
    device->ClassGuid = m_devices[member].setupClass;
    device->DevInst = static_cast<DWORD>(member + 1);
    device->Reserved = 0;
    return TRUE;
}

namespace {

// The instance id in either width, as SetupAPI answers it: the size wanted
// (with the terminator, unless the device leaves it out), then the text.
template <typename Char>
BOOL AnswerInstanceId(const SimDevice* found, Char* id, DWORD idSize, PDWORD requiredSize) {
    if (!found) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (found->instanceIdFails) {
        return Fail(ERROR_NO_SUCH_DEVINST);
    }
    if (!id && idSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    const std::string& text = found->instanceId;
    const DWORD required =
        static_cast<DWORD>(text.size() + (found->instanceIdUnterminated ? 0 : 1));
    if (requiredSize) {
        *requiredSize = required;
    }
    if (idSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        id[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    }
    if (!found->instanceIdUnterminated) {
        id[text.size()] = Char{0};
    }
    return TRUE;
}

} // namespace

BOOL SimSetupApi::SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR id,
                                              DWORD idSize, PDWORD requiredSize) {
    return AnswerInstanceId(DeviceOf(set, device), id, idSize, requiredSize);
}

BOOL SimSetupApi::SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR id,
                                              DWORD idSize, PDWORD requiredSize) {
    return AnswerInstanceId(DeviceOf(set, device), id, idSize, requiredSize);
}

BOOL SimSetupApi::SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                    DWORD property, PDWORD valueType, PBYTE buffer,
                                                    DWORD bufferSize, PDWORD requiredSize) {
    return AnswerProperty(set, device, property, false, valueType, buffer, bufferSize,
                          requiredSize);
}

BOOL SimSetupApi::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                    DWORD property, PDWORD valueType, PBYTE buffer,
                                                    DWORD bufferSize, PDWORD requiredSize) {
    return AnswerProperty(set, device, property, true, valueType, buffer, bufferSize, requiredSize);
}

BOOL SimSetupApi::AnswerProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, bool wide,
                                 PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                 PDWORD requiredSize) {
    ++m_propertyReads;
    const SimDevice* found = DeviceOf(set, device);
    if (!found) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!buffer && bufferSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    const auto entry = found->properties.find(property);
    if (entry == found->properties.end()) {
        return Fail(ERROR_INVALID_DATA);
    }
    const PropertyAnswer& answer = entry->second;
    // The W call hands out the same text in UTF-16.
    Bytes bytes = answer.bytes;
    const bool text =
        answer.type == REG_SZ || answer.type == REG_MULTI_SZ || answer.type == REG_EXPAND_SZ;
    if (wide && text) {
        bytes.clear();
        for (const std::uint8_t c : answer.bytes) {
            bytes.push_back(c);
            bytes.push_back(0);
        }
    }
    DWORD required = 0;
    switch (answer.kind) {
    case PropertyAnswer::Error:
        return Fail(answer.error);
    case PropertyAnswer::Stubborn:
        required = kStubbornBytes;
        break;
    case PropertyAnswer::GrowsForever:
        required = bufferSize + kStubbornBytes;
        break;
    case PropertyAnswer::Value:
        required = static_cast<DWORD>(bytes.size());
        break;
    }
    if (requiredSize) {
        *requiredSize = required;
    }
    if (answer.kind != PropertyAnswer::Value || bufferSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (valueType) {
        *valueType = answer.type;
    }
    if (required != 0) {
        std::memcpy(buffer, bytes.data(), required);
    }
    return TRUE;
}

BOOL SimSetupApi::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                              const GUID* interfaceClass, DWORD index,
                                              PSP_DEVICE_INTERFACE_DATA deviceInterface) {
    const auto list = m_lists.find(Token(set));
    if (list == m_lists.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!interfaceClass || !deviceInterface ||
        deviceInterface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::vector<std::size_t> devices;
    if (device) {
        if (!DeviceOf(set, device)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        devices.push_back(device->DevInst - 1);
    } else {
        devices = list->second;
    }
    DWORD seen = 0;
    for (const std::size_t member : devices) {
        const auto& interfaces = m_devices[member].interfaces;
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (!IsEqualGUID(interfaces[i].interfaceClass, *interfaceClass)) {
                continue;
            }
            if (seen++ == index) {
                if (interfaces[i].enumError != 0) {
                    return Fail(interfaces[i].enumError);
                }
                deviceInterface->InterfaceClassGuid = interfaces[i].interfaceClass;
                deviceInterface->Flags = SPINT_ACTIVE;
                deviceInterface->Reserved = ((member + 1) << 16) | i;
                return TRUE;
            }
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SimSetupApi::SetupDiGetDeviceInterfaceDetailA(HDEVINFO set,
                                                   PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                   DWORD detailSize, PDWORD requiredSize,
                                                   PSP_DEVINFO_DATA device) {
    return AnswerDetail(set, deviceInterface, false, detail, detailSize, requiredSize, device);
}

BOOL SimSetupApi::SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                                   PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                   DWORD detailSize, PDWORD requiredSize,
                                                   PSP_DEVINFO_DATA device) {
    return AnswerDetail(set, deviceInterface, true, detail, detailSize, requiredSize, device);
}

BOOL SimSetupApi::AnswerDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface, bool wide,
                               void* detail, DWORD detailSize, PDWORD requiredSize,
                               PSP_DEVINFO_DATA device) {
    std::size_t member = 0;
    const SimInterface* iface = InterfaceOf(set, deviceInterface, &member);
    if (!iface) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD unit = wide ? sizeof(WCHAR) : 1;
    const DWORD header = wide ? kDetailHeaderBytesW : kDetailHeaderBytes;
    const DWORD headerSize = wide ? sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)
                                  : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const DWORD required =
        header + unit * static_cast<DWORD>(iface->path.size() + (iface->pathUnterminated ? 0 : 1));
    if (requiredSize) {
        *requiredSize = required;
    }
    if (!detail) {
        return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    }
    DWORD cbSize = 0;
    std::memcpy(&cbSize, detail, sizeof(cbSize));
    if (cbSize != headerSize) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detailSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (iface->detailFails) {
        return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
    }
    auto* path = static_cast<std::uint8_t*>(detail) + header;
    for (std::size_t i = 0; i < iface->path.size(); ++i) {
        if (wide) {
            const auto c = static_cast<WCHAR>(static_cast<unsigned char>(iface->path[i]));
            std::memcpy(path + 2 * i, &c, sizeof(c));
        } else {
            path[i] = static_cast<std::uint8_t>(iface->path[i]);
        }
    }
    if (!iface->pathUnterminated) {
        std::memset(path + unit * iface->path.size(), 0, unit);
    }
    if (device && device->cbSize == sizeof(SP_DEVINFO_DATA)) {
        device->ClassGuid = m_devices[member].setupClass;
        device->DevInst = static_cast<DWORD>(member + 1);
    }
    return TRUE;
}

BOOL SimSetupApi::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (m_lists.erase(Token(set)) == 0) {
        m_handles.NoteForeignRelease();
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

} // namespace kv::sim
