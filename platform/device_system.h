#pragma once

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <winsvc.h>

namespace kv {

// Every call through which the driver reaches the maker's kernel drivers:
// device enumeration, the device registry, and device I/O. The production
// side (Win32DeviceSystem) forwards each member to the Win32 call of the same
// name and does nothing else; tests install a simulated machine instead,
// since the maker's drivers are never present on a build or test machine.
//
// Conventions, so that both sides stay interchangeable:
// - Each member has the name, parameters and result of its Win32 call, and
//   the callers handle every answer the real call can give.
// - Failures report as the Win32 call does: the registry members return the
//   error code, the others set the thread's last error (GetLastError).
// - Handles, device lists and keys handed out by one system are passed back
//   to the same system only, never to the Win32 calls directly; the owners
//   in platform/device_handles.h make sure of that and of the release.
// - New needs (Configuration Manager, the service manager, module resources,
//   files, named mutexes) join as members of the same kind: the Win32 name,
//   its full signature, and an owner type for what it hands out.
class IDeviceSystem {
public:
    // Device enumeration.
    virtual HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                          DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) = 0;
    virtual BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR id,
                                             DWORD idSize, PDWORD requiredSize) = 0;
    virtual BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                   DWORD property, PDWORD valueType, PBYTE buffer,
                                                   DWORD bufferSize, PDWORD requiredSize) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                             const GUID* interfaceClass, DWORD index,
                                             PSP_DEVICE_INTERFACE_DATA deviceInterface) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set,
                                                  PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                  DWORD detailSize, PDWORD requiredSize,
                                                  PSP_DEVINFO_DATA device) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;
    // The wide forms, where only they serve (instance IDs, service names and
    // interface paths in codec access).
    virtual BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR id,
                                             DWORD idSize, PDWORD requiredSize) = 0;
    virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device,
                                                   DWORD property, PDWORD valueType, PBYTE buffer,
                                                   DWORD bufferSize, PDWORD requiredSize) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                                  PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                  DWORD detailSize, PDWORD requiredSize,
                                                  PSP_DEVINFO_DATA device) = 0;

    // Configuration Manager: a device node's parent and its instance ID.
    virtual CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) = 0;
    virtual CONFIGRET CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                        ULONG flags) = 0;

    // The device registry (interface parameters under HKEY_LOCAL_MACHINE).
    virtual LSTATUS RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access,
                                  PHKEY key) = 0;
    virtual LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                     LPBYTE data, LPDWORD dataSize) = 0;
    virtual LSTATUS RegCloseKey(HKEY key) = 0;

    // Device I/O.
    virtual HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE templateFile) = 0;
    virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                 DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;

    // Files (the port driver's image in the drivers folder).
    virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                          LPOVERLAPPED overlapped) = 0;
    virtual BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                           LPOVERLAPPED overlapped) = 0;
    virtual DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) = 0;
    virtual UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) = 0;
    virtual UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFile) = 0;
    virtual BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) = 0;
    virtual BOOL DeleteFileA(LPCSTR path) = 0;

    // Named mutexes shared with other processes that talk to the codec.
    virtual HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) = 0;
    virtual HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) = 0;
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
    virtual BOOL ReleaseMutex(HANDLE mutex) = 0;

    // The system and the process.
    virtual DWORD GetVersion() = 0;
    virtual BOOL IsWow64Process(HANDLE process, PBOOL wow64) = 0;

    // Resources of the process's executable (module null) or of a module.
    virtual HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) = 0;
    virtual HGLOBAL LoadResource(HMODULE module, HRSRC resource) = 0;
    virtual LPVOID LockResource(HGLOBAL data) = 0;
    virtual DWORD SizeofResource(HMODULE module, HRSRC resource) = 0;

    // Signature check of a file (WINTRUST_DATA behind `data`).
    virtual LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data) = 0;

    // The service manager (kernel-driver services).
    virtual SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) = 0;
    virtual SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName,
                                     DWORD access, DWORD serviceType, DWORD startType,
                                     DWORD errorControl, LPCSTR binaryPath, LPCSTR loadOrderGroup,
                                     LPDWORD tagId, LPCSTR dependencies, LPCSTR account,
                                     LPCSTR password) = 0;
    virtual SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) = 0;
    virtual BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config,
                                     DWORD bufferSize, LPDWORD bytesNeeded) = 0;
    virtual BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) = 0;
    virtual BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) = 0;
    virtual BOOL DeleteService(SC_HANDLE service) = 0;
    virtual BOOL CloseServiceHandle(SC_HANDLE handle) = 0;

protected:
    ~IDeviceSystem() = default;
};

} // namespace kv
