#pragma once

#include <windows.h>
#include <setupapi.h>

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
//   in common/device_handles.h make sure of that and of the release.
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

protected:
    ~IDeviceSystem() = default;
};

} // namespace kv
