#include "platform/win32_device_system.h"

#include <wintrust.h>

namespace kv {
namespace {

// Nothing but the Win32 calls: whatever logic the driver applies to their
// answers lives with the callers, where the simulated machine exercises it.
class Win32Devices final : public IDeviceSystem {
public:
    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags) override {
        return ::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
    }
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) override {
        return ::SetupDiEnumDeviceInfo(set, index, device);
    }
    BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR id, DWORD idSize,
                                     PDWORD requiredSize) override {
        return ::SetupDiGetDeviceInstanceIdA(set, device, id, idSize, requiredSize);
    }
    BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize) override {
        return ::SetupDiGetDeviceRegistryPropertyA(set, device, property, valueType, buffer,
                                                   bufferSize, requiredSize);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                     const GUID* interfaceClass, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA deviceInterface) override {
        return ::SetupDiEnumDeviceInterfaces(set, device, interfaceClass, index, deviceInterface);
    }
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device) override {
        return ::SetupDiGetDeviceInterfaceDetailA(set, deviceInterface, detail, detailSize,
                                                  requiredSize, device);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
        return ::SetupDiDestroyDeviceInfoList(set);
    }
    BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR id, DWORD idSize,
                                     PDWORD requiredSize) override {
        return ::SetupDiGetDeviceInstanceIdW(set, device, id, idSize, requiredSize);
    }
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize) override {
        return ::SetupDiGetDeviceRegistryPropertyW(set, device, property, valueType, buffer,
                                                   bufferSize, requiredSize);
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device) override {
        return ::SetupDiGetDeviceInterfaceDetailW(set, deviceInterface, detail, detailSize,
                                                  requiredSize, device);
    }

    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) override {
        return ::CM_Get_Parent(parent, device, flags);
    }
    CONFIGRET CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                ULONG flags) override {
        return ::CM_Get_Device_IDA(device, buffer, bufferLength, flags);
    }

    LSTATUS RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access,
                          PHKEY key) override {
        return ::RegOpenKeyExA(root, subKey, options, access, key);
    }
    LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize) override {
        return ::RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
    }
    LSTATUS RegCloseKey(HKEY key) override { return ::RegCloseKey(key); }

    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) override {
        return ::CreateFileA(path, access, share, security, disposition, flags, templateFile);
    }
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override {
        return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }

    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                  LPOVERLAPPED overlapped) override {
        return ::ReadFile(file, buffer, toRead, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                   LPOVERLAPPED overlapped) override {
        return ::WriteFile(file, buffer, toWrite, written, overlapped);
    }
    DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) override {
        return ::GetFileSize(file, sizeHigh);
    }
    UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) override {
        return ::GetWindowsDirectoryA(buffer, size);
    }
    UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFile) override {
        return ::GetTempFileNameA(directory, prefix, unique, tempFile);
    }
    BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) override {
        return ::MoveFileExA(existing, replacement, flags);
    }
    BOOL DeleteFileA(LPCSTR path) override { return ::DeleteFileA(path); }

    HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) override {
        return ::OpenMutexA(access, inherit, name);
    }
    HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) override {
        return ::CreateMutexA(security, initialOwner, name);
    }
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        return ::WaitForSingleObject(handle, milliseconds);
    }
    BOOL ReleaseMutex(HANDLE mutex) override { return ::ReleaseMutex(mutex); }

    DWORD GetVersion() override {
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
        return ::GetVersion();
    }
    BOOL IsWow64Process(HANDLE process, PBOOL wow64) override {
        return ::IsWow64Process(process, wow64);
    }

    HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) override {
        return ::FindResourceA(module, name, type);
    }
    HGLOBAL LoadResource(HMODULE module, HRSRC resource) override {
        return ::LoadResource(module, resource);
    }
    LPVOID LockResource(HGLOBAL data) override {
        return ::LockResource(data);
    }
    DWORD SizeofResource(HMODULE module, HRSRC resource) override {
        return ::SizeofResource(module, resource);
    }

    LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data) override {
        return ::WinVerifyTrust(window, action, data);
    }

    SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) override {
        return ::OpenSCManagerA(machine, database, access);
    }
    SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access,
                             DWORD serviceType, DWORD startType, DWORD errorControl,
                             LPCSTR binaryPath, LPCSTR loadOrderGroup, LPDWORD tagId,
                             LPCSTR dependencies, LPCSTR account, LPCSTR password) override {
        return ::CreateServiceA(manager, name, displayName, access, serviceType, startType,
                                errorControl, binaryPath, loadOrderGroup, tagId, dependencies,
                                account, password);
    }
    SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) override {
        return ::OpenServiceA(manager, name, access);
    }
    BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufferSize,
                             LPDWORD bytesNeeded) override {
        return ::QueryServiceConfigA(service, config, bufferSize, bytesNeeded);
    }
    BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) override {
        return ::StartServiceA(service, argc, argv);
    }
    BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) override {
        return ::ControlService(service, control, status);
    }
    BOOL DeleteService(SC_HANDLE service) override {
        return ::DeleteService(service);
    }
    BOOL CloseServiceHandle(SC_HANDLE handle) override {
        return ::CloseServiceHandle(handle);
    }
};

} // namespace

IDeviceSystem& Win32DeviceSystem() {
    static Win32Devices devices;
    return devices;
}

} // namespace kv
