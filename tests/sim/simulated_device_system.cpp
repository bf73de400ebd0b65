#include "tests/sim/simulated_device_system.h"

namespace kv::sim {
using namespace detail;

SimulatedDeviceSystem::SimulatedDeviceSystem() = default;
SimulatedDeviceSystem::~SimulatedDeviceSystem() = default;

void SimulatedDeviceSystem::AddDevice(SimDevice device) {
    for (const SimInterface& iface : device.interfaces) {
        if (!iface.parametersKey) {
            continue;
        }
        const std::string key = ParametersKeyOf(iface);
        m_registry.AddKey(key);
        if (iface.friendlyName) {
            m_registry.SetValue(key, "FriendlyName", *iface.friendlyName);
        }
    }
    m_devices.push_back(std::move(device));
}

HDEVINFO SimulatedDeviceSystem::SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator,
                                                     HWND parent, DWORD flags) {
    return m_setupApi.SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
}

BOOL SimulatedDeviceSystem::SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index,
                                                  PSP_DEVINFO_DATA device) {
    return m_setupApi.SetupDiEnumDeviceInfo(set, index, device);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                        PSTR id, DWORD idSize,
                                                        PDWORD requiredSize) {
    return m_setupApi.SetupDiGetDeviceInstanceIdA(set, device, id, idSize, requiredSize);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                        PWSTR id, DWORD idSize,
                                                        PDWORD requiredSize) {
    return m_setupApi.SetupDiGetDeviceInstanceIdW(set, device, id, idSize, requiredSize);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                              DWORD property, PDWORD valueType,
                                                              PBYTE buffer, DWORD bufferSize,
                                                              PDWORD requiredSize) {
    return m_setupApi.SetupDiGetDeviceRegistryPropertyA(set, device, property, valueType, buffer,
                                                        bufferSize, requiredSize);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                              DWORD property, PDWORD valueType,
                                                              PBYTE buffer, DWORD bufferSize,
                                                              PDWORD requiredSize) {
    return m_setupApi.SetupDiGetDeviceRegistryPropertyW(set, device, property, valueType, buffer,
                                                        bufferSize, requiredSize);
}

BOOL SimulatedDeviceSystem::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                        const GUID* interfaceClass, DWORD index,
                                                        PSP_DEVICE_INTERFACE_DATA deviceInterface) {
    return m_setupApi.SetupDiEnumDeviceInterfaces(set, device, interfaceClass, index,
                                                  deviceInterface);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize,
    PSP_DEVINFO_DATA device) {
    return m_setupApi.SetupDiGetDeviceInterfaceDetailA(set, deviceInterface, detail, detailSize,
                                                       requiredSize, device);
}

BOOL SimulatedDeviceSystem::SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
    PSP_DEVINFO_DATA device) {
    return m_setupApi.SetupDiGetDeviceInterfaceDetailW(set, deviceInterface, detail, detailSize,
                                                       requiredSize, device);
}

BOOL SimulatedDeviceSystem::SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return m_setupApi.SetupDiDestroyDeviceInfoList(set);
}

CONFIGRET SimulatedDeviceSystem::CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) {
    return m_configManager.CM_Get_Parent(parent, device, flags);
}

CONFIGRET SimulatedDeviceSystem::CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                                   ULONG flags) {
    return m_configManager.CM_Get_Device_IDA(device, buffer, bufferLength, flags);
}

LSTATUS SimulatedDeviceSystem::RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access,
                                             PHKEY key) {
    return m_registry.RegOpenKeyExA(root, subKey, options, access, key);
}

LSTATUS SimulatedDeviceSystem::RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved,
                                                LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    return m_registry.RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
}

LSTATUS SimulatedDeviceSystem::RegCloseKey(HKEY key) {
    return m_registry.RegCloseKey(key);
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
