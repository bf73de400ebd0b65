#include "tests/sim/sim_services.h"

#include <cstring>

namespace kv::sim {
using namespace detail;

SimService& SimServiceManager::AddService(const std::string& name, SimService service) {
    return m_services[Lower(name)] = std::move(service);
}

SimService* SimServiceManager::Service(const std::string& name) {
    const auto found = m_services.find(Lower(name));
    return found == m_services.end() ? nullptr : &found->second;
}

SimService* SimServiceManager::ServiceOf(SC_HANDLE handle, DWORD right) {
    const auto open = m_serviceHandles.find(Token(handle));
    if (open == m_serviceHandles.end() || open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((open->second.access & right) != right) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Service(open->second.name);
}

SC_HANDLE SimServiceManager::OpenSCManagerA(LPCSTR machine, LPCSTR, DWORD access) {
    ++m_serviceCalls;
    if (access == SC_MANAGER_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    if (m_managerError != 0 || machine != nullptr) {
        SetLastError(m_managerError != 0 ? m_managerError : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = ServiceHandle{"", access};
    return reinterpret_cast<SC_HANDLE>(token);
}

SC_HANDLE SimServiceManager::CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR, DWORD access,
                                            DWORD serviceType, DWORD startType, DWORD errorControl,
                                            LPCSTR binaryPath, LPCSTR, LPDWORD, LPCSTR, LPCSTR,
                                            LPCSTR) {
    ++m_serviceCalls;
    if (access == SERVICE_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    const auto open = m_serviceHandles.find(Token(manager));
    if (open == m_serviceHandles.end() || !open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((open->second.access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!name || !binaryPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SimService* existing = Service(name)) {
        SetLastError(existing->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                               : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    SimService service;
    service.binaryPath = binaryPath;
    service.serviceType = serviceType;
    service.startType = startType;
    service.errorControl = errorControl;
    service.onStart = m_newServiceStart;
    service.openHandles = 1;
    m_services[Lower(name)] = service;
    ++m_servicesCreated;
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = ServiceHandle{Lower(name), access};
    return reinterpret_cast<SC_HANDLE>(token);
}

SC_HANDLE SimServiceManager::OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    ++m_serviceCalls;
    if (access == SERVICE_ALL_ACCESS) {
        ++m_allAccessRequests;
    }
    const auto open = m_serviceHandles.find(Token(manager));
    if (open == m_serviceHandles.end() || !open->second.name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    SimService* service = name ? Service(name) : nullptr;
    if (!service) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ++service->openHandles;
    const std::uintptr_t token = m_handles.Next();
    m_serviceHandles[token] = ServiceHandle{Lower(name), access};
    return reinterpret_cast<SC_HANDLE>(token);
}

BOOL SimServiceManager::QueryServiceConfigA(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGA config,
                                            DWORD bufferSize, LPDWORD bytesNeeded) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_QUERY_CONFIG);
    if (!service) {
        return FALSE;
    }
    const std::string& binary = service->binaryPath;
    const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + binary.size() + 3);
    if (bytesNeeded) {
        *bytesNeeded = needed;
    }
    if (!config || bufferSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(config, 0, needed);
    char* strings = reinterpret_cast<char*>(config + 1);
    std::memcpy(strings, binary.c_str(), binary.size() + 1);
    char* empty = strings + binary.size() + 1;
    config->dwServiceType = service->serviceType;
    config->dwStartType = service->startType;
    config->dwErrorControl = service->errorControl;
    config->lpBinaryPathName = strings;
    config->lpLoadOrderGroup = empty;
    config->lpDependencies = empty;
    config->lpServiceStartName = empty;
    config->lpDisplayName = empty;
    return TRUE;
}

BOOL SimServiceManager::StartServiceA(SC_HANDLE handle, DWORD, LPCSTR*) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_START);
    if (!service) {
        return FALSE;
    }
    if (service->running) {
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    if (service->markedForDelete) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (m_beforeStart) {
        m_beforeStart();
    }
    m_startedBinaries.push_back(service->binaryPath);
    switch (service->onStart) {
    case SimStart::Works:
        service->running = true;
        return TRUE;
    case SimStart::Fails:
        return Fail(service->startError);
    case SimStart::StartsAndDies:
        return TRUE;
    }
    return TRUE;
}

BOOL SimServiceManager::ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, SERVICE_STOP);
    if (!service) {
        return FALSE;
    }
    if (control != SERVICE_CONTROL_STOP || !status) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::memset(status, 0, sizeof(*status));
    status->dwServiceType = service->serviceType;
    if (!service->running) {
        status->dwCurrentState = SERVICE_STOPPED;
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    service->running = false;
    status->dwCurrentState = SERVICE_STOPPED;
    return TRUE;
}

BOOL SimServiceManager::DeleteService(SC_HANDLE handle) {
    ++m_serviceCalls;
    SimService* service = ServiceOf(handle, DELETE);
    if (!service) {
        return FALSE;
    }
    if (service->markedForDelete) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    service->markedForDelete = true;
    ++m_servicesDeleted;
    return TRUE;
}

BOOL SimServiceManager::CloseServiceHandle(SC_HANDLE handle) {
    ++m_serviceCalls;
    const auto open = m_serviceHandles.find(Token(handle));
    if (open == m_serviceHandles.end()) {
        m_handles.NoteForeignRelease();
        return Fail(ERROR_INVALID_HANDLE);
    }
    const std::string name = open->second.name;
    m_serviceHandles.erase(open);
    if (name.empty()) {
        return TRUE;
    }
    SimService* service = Service(name);
    if (service && --service->openHandles <= 0 && service->markedForDelete) {
        m_services.erase(name);
    }
    return TRUE;
}

} // namespace kv::sim
