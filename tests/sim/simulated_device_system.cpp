#include "tests/sim/simulated_device_system.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kv::sim {
using namespace detail;
namespace {

constexpr DWORD kDetailHeaderBytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
constexpr DWORD kDetailHeaderBytesW = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
// Device nodes of parents are numbered apart from the listed devices.
constexpr DEVINST kParentNodes = 0x100000;
constexpr DWORD kStubbornBytes = 64;

std::string KeyName(const std::string& path) {
    std::string key = Lower(path);
    while (!key.empty() && key.back() == '\\') {
        key.pop_back();
    }
    return key;
}

std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// Where the system keeps an interface's parameters: its symbolic link
// "\\?\<instance>\<reference>" becomes "##?#<instance>\#<reference>" under
// the interface class (lower case, as the system writes it).
std::string ParametersKeyOf(const SimInterface& iface) {
    std::string link = iface.path;
    if (link.rfind("\\\\?\\", 0) == 0) {
        link = link.substr(4);
    }
    const std::size_t split = link.find('\\');
    const std::string instance = link.substr(0, split);
    const std::string reference = split == std::string::npos ? "" : link.substr(split + 1);
    return KeyName("System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                   GuidText(iface.interfaceClass) + "\\##?#" + instance + "\\#" + reference +
                   "\\Device Parameters");
}

} // namespace

RegistryValue RegString(const std::string& text) {
    RegistryValue value;
    value.bytes.assign(text.begin(), text.end());
    value.bytes.push_back(0);
    return value;
}

RegistryValue RegUnterminated(const std::string& text) {
    RegistryValue value;
    value.bytes.assign(text.begin(), text.end());
    return value;
}

PropertyAnswer TextProperty(const std::string& text) {
    PropertyAnswer answer;
    answer.bytes.assign(text.begin(), text.end());
    answer.bytes.push_back(0);
    return answer;
}

PropertyAnswer UnterminatedProperty(const std::string& text) {
    PropertyAnswer answer;
    answer.bytes.assign(text.begin(), text.end());
    return answer;
}

PropertyAnswer FailingProperty(DWORD error) {
    PropertyAnswer answer;
    answer.kind = PropertyAnswer::Error;
    answer.error = error;
    return answer;
}

SimulatedDeviceSystem::SimulatedDeviceSystem() = default;
SimulatedDeviceSystem::~SimulatedDeviceSystem() = default;

void SimulatedDeviceSystem::AddDevice(SimDevice device) {
    for (const SimInterface& iface : device.interfaces) {
        if (!iface.parametersKey) {
            continue;
        }
        KeyContents& key = m_registry[ParametersKeyOf(iface)];
        if (iface.friendlyName) {
            key.values["friendlyname"] = *iface.friendlyName;
        }
    }
    m_devices.push_back(std::move(device));
}

void SimulatedDeviceSystem::FailDeviceLists(DWORD error) {
    m_listError = error;
}

void SimulatedDeviceSystem::FailDeviceListsOf(const GUID& listClass, DWORD error) {
    m_classListErrors.emplace_back(listClass, error);
}

const SimDevice* SimulatedDeviceSystem::DeviceOf(HDEVINFO set,
                                                 const SP_DEVINFO_DATA* device) const {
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

const SimInterface* SimulatedDeviceSystem::InterfaceOf(HDEVINFO set,
                                                       const SP_DEVICE_INTERFACE_DATA* data,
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

HDEVINFO SimulatedDeviceSystem::SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND,
                                                     DWORD flags) {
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

BOOL SimulatedDeviceSystem::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index,
                                                  PSP_DEVINFO_DATA device) {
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

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                        PSTR id, DWORD idSize,
                                                        PDWORD requiredSize) {
    const SimDevice* found = DeviceOf(set, device);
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
    std::memcpy(id, text.data(), text.size());
    if (!found->instanceIdUnterminated) {
        id[text.size()] = '\0';
    }
    return TRUE;
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                        PWSTR id, DWORD idSize,
                                                        PDWORD requiredSize) {
    const SimDevice* found = DeviceOf(set, device);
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
        id[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    }
    if (!found->instanceIdUnterminated) {
        id[text.size()] = L'\0';
    }
    return TRUE;
}

CONFIGRET SimulatedDeviceSystem::CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG) {
    if (!parent) {
        return CR_INVALID_POINTER;
    }
    *parent = 0;
    if (device == 0 || device > m_devices.size()) {
        return CR_INVALID_DEVNODE;
    }
    if (m_devices[device - 1].parentId.empty()) {
        return CR_NO_SUCH_DEVNODE;
    }
    *parent = kParentNodes + device;
    return CR_SUCCESS;
}

CONFIGRET SimulatedDeviceSystem::CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                                   ULONG) {
    if (!buffer) {
        return CR_INVALID_POINTER;
    }
    const bool isParent = device > kParentNodes;
    const DEVINST node = isParent ? device - kParentNodes : device;
    if (node == 0 || node > m_devices.size()) {
        return CR_INVALID_DEVNODE;
    }
    const std::string& id =
        isParent ? m_devices[node - 1].parentId : m_devices[node - 1].instanceId;
    if (bufferLength < id.size()) {
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, id.data(), id.size());
    // As the system does, the terminator only when there is room for it.
    if (bufferLength > id.size()) {
        buffer[id.size()] = '\0';
    }
    return CR_SUCCESS;
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                              DWORD property, PDWORD valueType,
                                                              PBYTE buffer, DWORD bufferSize,
                                                              PDWORD requiredSize) {
    return AnswerProperty(set, device, property, false, valueType, buffer, bufferSize,
                          requiredSize);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                              DWORD property, PDWORD valueType,
                                                              PBYTE buffer, DWORD bufferSize,
                                                              PDWORD requiredSize) {
    return AnswerProperty(set, device, property, true, valueType, buffer, bufferSize, requiredSize);
}

BOOL SimulatedDeviceSystem::AnswerProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           bool wide, PDWORD valueType, PBYTE buffer,
                                           DWORD bufferSize, PDWORD requiredSize) {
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

BOOL SimulatedDeviceSystem::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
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

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize,
    PSP_DEVINFO_DATA device) {
    return AnswerDetail(set, deviceInterface, false, detail, detailSize, requiredSize, device);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
    PSP_DEVINFO_DATA device) {
    return AnswerDetail(set, deviceInterface, true, detail, detailSize, requiredSize, device);
}

BOOL SimulatedDeviceSystem::AnswerDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                         bool wide, void* detail, DWORD detailSize,
                                         PDWORD requiredSize, PSP_DEVINFO_DATA device) {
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

BOOL SimulatedDeviceSystem::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (m_lists.erase(Token(set)) == 0) {
        m_handles.NoteForeignRelease();
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

LSTATUS SimulatedDeviceSystem::RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD, REGSAM access,
                                             PHKEY key) {
    if (!key || !subKey) {
        return ERROR_INVALID_PARAMETER;
    }
    constexpr REGSAM kWriting = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                MAXIMUM_ALLOWED;
    if (access & kWriting) {
        ++m_writeAccessOpens;
    }
    if (root != HKEY_LOCAL_MACHINE) {
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string name = KeyName(subKey);
    if (m_registry.find(name) == m_registry.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const std::uintptr_t token = m_handles.Next();
    m_keys[token] = name;
    *key = reinterpret_cast<HKEY>(token);
    return ERROR_SUCCESS;
}

LSTATUS SimulatedDeviceSystem::RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type,
                                                LPBYTE data, LPDWORD dataSize) {
    const auto open = m_keys.find(Token(key));
    if (open == m_keys.end()) {
        return ERROR_INVALID_HANDLE;
    }
    if (data && !dataSize) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyContents& contents = m_registry[open->second];
    const auto value = contents.values.find(Lower(valueName ? valueName : ""));
    if (value == contents.values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const Bytes& bytes = value->second.bytes;
    if (type) {
        *type = value->second.type;
    }
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (!data) {
        if (dataSize) {
            *dataSize = size;
        }
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) {
        std::memcpy(data, bytes.data(), size);
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS SimulatedDeviceSystem::RegCloseKey(HKEY key) {
    if (m_keys.erase(Token(key)) == 0) {
        m_handles.NoteForeignRelease();
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

// Device paths, files and filters share CreateFileA and CloseHandle; each
// path or handle belongs to one of them.
HANDLE SimulatedDeviceSystem::CreateFileA(LPCSTR path, DWORD access, DWORD share,
                                          LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    m_opens.push_back(path ? path : "");
    const std::string wanted = path ? path : "";
    if (Lower(wanted).rfind("\\\\.\\", 0) == 0) {
        return m_portDevice.Open(wanted, share);
    }
    if (m_files.InWindowsDirectory(wanted)) {
        return m_files.Create(wanted, access, share, disposition);
    }
    return m_filters.Open(wanted, disposition);
}

BOOL SimulatedDeviceSystem::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize,
                                            LPVOID out, DWORD outSize, LPDWORD returned,
                                            LPOVERLAPPED overlapped) {
    return m_filters.DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped,
                                     m_mutexes.OwnsMutex("HDMONMUTEX"));
}

BOOL SimulatedDeviceSystem::CloseHandle(HANDLE handle) {
    if (!m_filters.Close(handle) && !m_files.Close(handle) && !m_portDevice.Close(handle) &&
        !m_mutexes.Close(handle)) {
        m_handles.NoteForeignRelease();
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

HANDLE SimulatedDeviceSystem::OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    return m_mutexes.OpenMutexA(access, inherit, name);
}

HANDLE SimulatedDeviceSystem::CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner,
                                           LPCSTR name) {
    return m_mutexes.CreateMutexA(security, initialOwner, name);
}

DWORD SimulatedDeviceSystem::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return m_mutexes.WaitForSingleObject(handle, milliseconds);
}

BOOL SimulatedDeviceSystem::ReleaseMutex(HANDLE mutex) {
    return m_mutexes.ReleaseMutex(mutex);
}

BOOL SimulatedDeviceSystem::ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                     LPOVERLAPPED overlapped) {
    return m_files.ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL SimulatedDeviceSystem::WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                      LPOVERLAPPED overlapped) {
    return m_files.WriteFile(file, buffer, toWrite, written, overlapped);
}

DWORD SimulatedDeviceSystem::GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    return m_files.GetFileSize(file, sizeHigh);
}

UINT SimulatedDeviceSystem::GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    return m_files.GetWindowsDirectoryA(buffer, size);
}

UINT SimulatedDeviceSystem::GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique,
                                             LPSTR tempFile) {
    return m_files.GetTempFileNameA(directory, prefix, unique, tempFile);
}

BOOL SimulatedDeviceSystem::MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) {
    return m_files.MoveFileExA(existing, replacement, flags);
}

BOOL SimulatedDeviceSystem::DeleteFileA(LPCSTR path) {
    return m_files.DeleteFileA(path);
}

DWORD SimulatedDeviceSystem::GetVersion() {
    return m_version;
}

BOOL SimulatedDeviceSystem::IsWow64Process(HANDLE, PBOOL wow64) {
    if (!wow64) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *wow64 = m_wow64;
    return TRUE;
}

HRSRC SimulatedDeviceSystem::FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    return m_resources.FindResourceA(module, name, type);
}

HGLOBAL SimulatedDeviceSystem::LoadResource(HMODULE module, HRSRC resource) {
    return m_resources.LoadResource(module, resource);
}

LPVOID SimulatedDeviceSystem::LockResource(HGLOBAL data) {
    return m_resources.LockResource(data);
}

DWORD SimulatedDeviceSystem::SizeofResource(HMODULE module, HRSRC resource) {
    return m_resources.SizeofResource(module, resource);
}

LONG SimulatedDeviceSystem::WinVerifyTrust(HWND window, GUID* action, LPVOID data) {
    return m_trust.WinVerifyTrust(window, action, data);
}

SC_HANDLE SimulatedDeviceSystem::OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
    return m_services.OpenSCManagerA(machine, database, access);
}

SC_HANDLE SimulatedDeviceSystem::CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName,
                                                DWORD access, DWORD serviceType, DWORD startType,
                                                DWORD errorControl, LPCSTR binaryPath,
                                                LPCSTR loadOrderGroup, LPDWORD tagId,
                                                LPCSTR dependencies, LPCSTR account,
                                                LPCSTR password) {
    return m_services.CreateServiceA(manager, name, displayName, access, serviceType, startType,
                                     errorControl, binaryPath, loadOrderGroup, tagId, dependencies,
                                     account, password);
}

SC_HANDLE SimulatedDeviceSystem::OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    return m_services.OpenServiceA(manager, name, access);
}

BOOL SimulatedDeviceSystem::QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config,
                                                DWORD bufferSize, LPDWORD bytesNeeded) {
    return m_services.QueryServiceConfigA(service, config, bufferSize, bytesNeeded);
}

BOOL SimulatedDeviceSystem::StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
    return m_services.StartServiceA(service, argc, argv);
}

BOOL SimulatedDeviceSystem::ControlService(SC_HANDLE service, DWORD control,
                                           LPSERVICE_STATUS status) {
    return m_services.ControlService(service, control, status);
}

BOOL SimulatedDeviceSystem::DeleteService(SC_HANDLE service) {
    return m_services.DeleteService(service);
}

BOOL SimulatedDeviceSystem::CloseServiceHandle(SC_HANDLE handle) {
    return m_services.CloseServiceHandle(handle);
}

} // namespace kv::sim
