/*
 * Implements the device interface with the real Win32 calls, through one object shared by the
 * whole process. Each member passes its arguments to the global function of the same name and
 * hands the result straight back. The class has no fields, so whatever lasts between calls sits in
 * the handles the callers hold.
 */
#include "common/win32_device_system.h"

namespace kv {
namespace {

// Nothing but the Win32 calls: whatever logic the driver applies to their
// answers lives with the callers, where the simulated machine exercises it.
class Win32Devices final : public IDeviceSystem {
public:
    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags) override {
        // The leading :: is essential: without it the name finds this member first, and the call
        // recurses into itself. The same holds for every forwarder below.
        return ::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
    }
    // FALSE may be the ordinary end of the enumeration. The caller learns which from GetLastError,
    // so nothing that could change the last error may run after the call.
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

    LSTATUS RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access,
                          PHKEY key) override {
        return ::RegOpenKeyExA(root, subKey, options, access, key);
    }
    LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize) override {
        return ::RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
    }
    LSTATUS RegCloseKey(HKEY key) override { return ::RegCloseKey(key); }

    // Failure is INVALID_HANDLE_VALUE, not null, and passes through as it is.
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) override {
        return ::CreateFileA(path, access, share, security, disposition, flags, templateFile);
    }
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override {
        // For an overlapped request, FALSE with ERROR_IO_PENDING means it is still running; `out`
        // and `overlapped` must then stay alive until it completes.
        return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
};

} // namespace

IDeviceSystem& Win32DeviceSystem() {
    // Built on the first call, and only once even if threads race for it. Callers can't delete it
    // through the reference, since the interface's destructor is protected.
    static Win32Devices devices;
    return devices;
}

} // namespace kv
