#pragma once

#include <windows.h>
#include <winsvc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/sim_handles.h"

// The service manager and the kernel-driver services it knows.

namespace kv::sim {

enum class SimStart {
    Works,         // runs and makes its device
    Fails,         // StartServiceA fails with startError
    StartsAndDies, // StartServiceA succeeds, the driver unloads at once
};

struct SimService {
    std::string binaryPath;
    DWORD serviceType = SERVICE_KERNEL_DRIVER;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    bool running = false;
    SimStart onStart = SimStart::Works;
    DWORD startError = 577; // ERROR_INVALID_IMAGE_HASH
    // The device a running service makes.
    std::string device = "\\\\.\\kvport";
    // Deleted while handles were open: gone once the last one closes.
    bool markedForDelete = false;
    int openHandles = 0;
};

class SimServiceManager {
public:
    explicit SimServiceManager(SimHandles& handles) : m_handles(handles) {}
    SimServiceManager(const SimServiceManager&) = delete;
    SimServiceManager& operator=(const SimServiceManager&) = delete;

    SimService& AddService(const std::string& name, SimService service);
    SimService* Service(const std::string& name);
    // By lower-case name.
    const std::map<std::string, SimService>& Services() const { return m_services; }
    void FailServiceManager(DWORD error) { m_managerError = error; }
    void StartNewServicesAs(SimStart start) { m_newServiceStart = start; }
    void BeforeEachStart(std::function<void()> neighbour) { m_beforeStart = std::move(neighbour); }
    int ServiceCalls() const { return m_serviceCalls; }
    int ServicesCreated() const { return m_servicesCreated; }
    int ServicesDeleted() const { return m_servicesDeleted; }
    const std::vector<std::string>& StartedBinaries() const { return m_startedBinaries; }
    int OpenServiceHandles() const { return static_cast<int>(m_serviceHandles.size()); }
    int AllAccessRequests() const { return m_allAccessRequests; }

    SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
    SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access,
                             DWORD serviceType, DWORD startType, DWORD errorControl,
                             LPCSTR binaryPath, LPCSTR loadOrderGroup, LPDWORD tagId,
                             LPCSTR dependencies, LPCSTR account, LPCSTR password);
    SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
    BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD bufferSize,
                             LPDWORD bytesNeeded);
    BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
    BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
    BOOL DeleteService(SC_HANDLE service);
    BOOL CloseServiceHandle(SC_HANDLE handle);

private:
    struct ServiceHandle {
        std::string name; // lower case; empty for the service manager
        DWORD access;
    };

    SimService* ServiceOf(SC_HANDLE handle, DWORD right);

    SimHandles& m_handles;
    std::map<std::string, SimService> m_services; // by lower-case name
    std::map<std::uintptr_t, ServiceHandle> m_serviceHandles;
    DWORD m_managerError = 0;
    SimStart m_newServiceStart = SimStart::Works;
    std::function<void()> m_beforeStart;
    int m_serviceCalls = 0;
    int m_servicesCreated = 0;
    int m_servicesDeleted = 0;
    std::vector<std::string> m_startedBinaries;
    int m_allAccessRequests = 0;
};

} // namespace kv::sim
