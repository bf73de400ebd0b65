#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_system.h"
#include "tests/sim/korvan_protocol.h"
#include "tests/sim/sim_handles.h"
#include "tests/sim/simulated_codec.h"
#include "tests/sim/sim_config_manager.h"
#include "tests/sim/sim_devices.h"
#include "tests/sim/sim_files.h"
#include "tests/sim/sim_filters.h"
#include "tests/sim/sim_mutexes.h"
#include "tests/sim/sim_registry.h"
#include "tests/sim/sim_setup_api.h"
#include "tests/sim/sim_port_device.h"
#include "tests/sim/sim_resources.h"
#include "tests/sim/sim_services.h"
#include "tests/sim/sim_trust.h"

namespace kv::sim {

// A simulated machine behind the device seam: devices and interfaces for
// SetupAPI, their "Device Parameters" keys for the registry, and filters for
// device I/O. It hands out handles of its own and counts what is still
// open, so that a test sees every leak and every foreign release.
// Each group of the seam is a component of its own (sim_setup_api.h,
// sim_config_manager.h, sim_registry.h, sim_filters.h, sim_files.h,
// sim_mutexes.h, sim_services.h, sim_port_device.h, sim_resources.h,
// sim_trust.h) sharing one numbering of handles (sim_handles.h); this class
// owns the device tree, composes the components and forwards to them, and
// keeps only what crosses groups: CreateFileA and CloseHandle, which serve
// filters, files, the port device and mutexes alike.
class SimulatedDeviceSystem final : public kv::IDeviceSystem {
public:
    SimulatedDeviceSystem();
    ~SimulatedDeviceSystem();
    SimulatedDeviceSystem(const SimulatedDeviceSystem&) = delete;
    SimulatedDeviceSystem& operator=(const SimulatedDeviceSystem&) = delete;

    void AddDevice(SimDevice device);
    // The filter behind `path` (compared without regard to case, as the
    // object manager does); made on first use.
    SimFilter& Filter(const std::string& path) { return m_filters.Filter(path); }
    // Every SetupDiGetClassDevsA fails with `error`.
    void FailDeviceLists(DWORD error) { m_setupApi.FailDeviceLists(error); }
    // Lists of this setup or interface class (the null GUID: of all classes)
    // fail with `error`.
    void FailDeviceListsOf(const GUID& listClass, DWORD error) {
        m_setupApi.FailDeviceListsOf(listClass, error);
    }

    int OpenDeviceLists() const { return m_setupApi.OpenDeviceLists(); }
    // Device, file, port device and mutex handles.
    int OpenHandles() const {
        return m_filters.OpenHandles() + m_files.OpenHandles() + m_portDevice.OpenHandles() +
               m_mutexes.OpenHandles();
    }
    int OpenKeys() const { return m_registry.OpenKeys(); }
    // Releases of something this system never handed out, or twice.
    int ForeignReleases() const { return m_handles.ForeignReleases(); }
    // Registry opens that asked for more than reading.
    int WriteAccessOpens() const { return m_registry.WriteAccessOpens(); }
    int DeviceListsMade() const { return m_setupApi.DeviceListsMade(); }
    int PropertyReads() const { return m_setupApi.PropertyReads(); }
    // Every path CreateFileA was asked for, in order.
    const std::vector<std::string>& Opens() const { return m_opens; }

    // Named mutexes. The simulated clock (ms) moves only when a wait does.
    SimMutex& Mutex(const std::string& name) { return m_mutexes.Mutex(name); }
    void HoldMutexElsewhere(const std::string& name, DWORD milliseconds) {
        m_mutexes.HoldMutexElsewhere(name, milliseconds);
    }
    bool OwnsMutex(const std::string& name) const { return m_mutexes.OwnsMutex(name); }
    DWORD Now() const { return m_mutexes.Now(); }

    // Files live under the Windows directory.
    void SetWindowsDirectory(const std::string& directory) {
        m_files.SetWindowsDirectory(directory);
    }
    void PutFile(const std::string& path, Bytes content) {
        m_files.PutFile(path, std::move(content));
    }
    const Bytes* FileAt(const std::string& path) const { return m_files.FileAt(path); }
    // Creating or rewriting a file fails with `error` (no administrator).
    void DenyFileWrites(DWORD error) { m_files.DenyFileWrites(error); }
    // WriteFile writes one byte less than asked.
    void ShortFileWrites() { m_files.ShortFileWrites(); }
    int FileRewrites() const { return m_files.FileRewrites(); }
    // WriteFile stores the last byte changed, as a meddling filter would.
    void CorruptFileWrites() { m_files.CorruptFileWrites(); }
    // Another process holds `path` open with this access and sharing.
    void HoldFileElsewhere(const std::string& path, DWORD access, DWORD share) {
        m_files.HoldFileElsewhere(path, access, share);
    }
    // Every file there is, in lower case.
    std::vector<std::string> FilePaths() const { return m_files.FilePaths(); }
    // Successful MoveFileExA calls.
    int FileMoves() const { return m_files.FileMoves(); }
    // Runs inside every StartServiceA, before the service starts: what
    // another process might do meanwhile.
    void BeforeEachStart(std::function<void()> neighbour) {
        m_services.BeforeEachStart(std::move(neighbour));
    }

    // Resources of the process's executable.
    void SetExecutableResource(WORD id, const std::string& type, Bytes bytes) {
        m_resources.SetExecutableResource(id, type, std::move(bytes));
    }
    // Images whose signature check passes; any other file fails it.
    void TrustImage(Bytes image) { m_trust.TrustImage(std::move(image)); }
    int TrustChecks() const { return m_trust.TrustChecks(); }

    void SetVersion(DWORD version) { m_version = version; }
    void SetWow64(BOOL wow64) { m_wow64 = wow64; }

    // The service manager.
    SimService& AddService(const std::string& name, SimService service) {
        return m_services.AddService(name, std::move(service));
    }
    SimService* Service(const std::string& name) { return m_services.Service(name); }
    void FailServiceManager(DWORD error) { m_services.FailServiceManager(error); }
    // How services created from now on behave when started.
    void StartNewServicesAs(SimStart start) { m_services.StartNewServicesAs(start); }
    // Every call into the service manager.
    int ServiceCalls() const { return m_services.ServiceCalls(); }
    int ServicesCreated() const { return m_services.ServicesCreated(); }
    int ServicesDeleted() const { return m_services.ServicesDeleted(); }
    const std::vector<std::string>& StartedBinaries() const { return m_services.StartedBinaries(); }
    int OpenServiceHandles() const { return m_services.OpenServiceHandles(); }
    // Opens that asked for every right of the manager or of a service.
    int AllAccessRequests() const { return m_services.AllAccessRequests(); }
    // Another process has the port device open.
    void HoldPortDeviceElsewhere() { m_portDevice.HoldPortDeviceElsewhere(); }
    int PortDeviceOpens() const { return m_portDevice.PortDeviceOpens(); }

    // The seam.
    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                  DWORD flags) override;
    BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA device) override;
    BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA device, PSTR id, DWORD idSize,
                                     PDWORD requiredSize) override;
    BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device,
                                     const GUID* interfaceClass, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA deviceInterface) override;
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA device, PWSTR id, DWORD idSize,
                                     PDWORD requiredSize) override;
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                           PDWORD valueType, PBYTE buffer, DWORD bufferSize,
                                           PDWORD requiredSize) override;
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterface,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                          DWORD detailSize, PDWORD requiredSize,
                                          PSP_DEVINFO_DATA device) override;
    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) override;
    CONFIGRET CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                ULONG flags) override;
    LSTATUS RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access,
                          PHKEY key) override;
    LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize) override;
    LSTATUS RegCloseKey(HKEY key) override;
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) override;
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                  LPOVERLAPPED overlapped) override;
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                   LPOVERLAPPED overlapped) override;
    DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) override;
    UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) override;
    UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR tempFile) override;
    BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags) override;
    BOOL DeleteFileA(LPCSTR path) override;
    HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) override;
    HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    BOOL ReleaseMutex(HANDLE mutex) override;
    DWORD GetVersion() override;
    BOOL IsWow64Process(HANDLE process, PBOOL wow64) override;
    HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) override;
    HGLOBAL LoadResource(HMODULE module, HRSRC resource) override;
    LPVOID LockResource(HGLOBAL data) override;
    DWORD SizeofResource(HMODULE module, HRSRC resource) override;
    LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data) override;
    SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) override;
    SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access,
                             DWORD serviceType, DWORD startType, DWORD errorControl,
                             LPCSTR binaryPath, LPCSTR loadOrderGroup, LPDWORD tagId,
                             LPCSTR dependencies, LPCSTR account, LPCSTR password) override;
    SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) override;
    BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufferSize,
                             LPDWORD bytesNeeded) override;
    BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) override;
    BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) override;
    BOOL DeleteService(SC_HANDLE service) override;
    BOOL CloseServiceHandle(SC_HANDLE handle) override;

private:
    SimHandles m_handles;
    // The device tree that SetupAPI, Configuration Manager and the
    // registry's interface keys describe.
    std::vector<SimDevice> m_devices;
    std::vector<std::string> m_opens;

    DWORD m_version = 0x4A61000A; // Windows 10, build 19041
    BOOL m_wow64 = FALSE;
    SimSetupApi m_setupApi{m_handles, m_devices};
    SimConfigManager m_configManager{m_devices};
    SimRegistry m_registry{m_handles};
    SimMutexes m_mutexes{m_handles};
    SimFilters m_filters{m_handles};
    SimFiles m_files{m_handles};
    SimResources m_resources;
    SimTrust m_trust{m_files};
    SimServiceManager m_services{m_handles};
    SimPortDevice m_portDevice{m_handles, m_services};
};

} // namespace kv::sim
