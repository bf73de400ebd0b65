#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/sim/sim_handles.h"
#include "tests/sim/sim_services.h"

// The device a running kernel-driver service makes ("\\\\.\\name").

namespace kv::sim {

class SimPortDevice {
public:
    SimPortDevice(SimHandles& handles, const SimServiceManager& services)
        : m_handles(handles), m_services(services) {}
    SimPortDevice(const SimPortDevice&) = delete;
    SimPortDevice& operator=(const SimPortDevice&) = delete;

    // Another process has the port device open.
    void HoldPortDeviceElsewhere() { m_portHeldElsewhere = true; }
    int PortDeviceOpens() const { return m_portDeviceOpens; }
    int OpenHandles() const;
    // CreateFileA of a device path: there while a service that makes it runs.
    HANDLE Open(const std::string& path, DWORD share);
    // Releases a port device handle; false if it is none.
    bool Close(HANDLE handle);

private:
    SimHandles& m_handles;
    const SimServiceManager& m_services;
    std::map<std::uintptr_t, std::string> m_portHandles; // device, lower case
    bool m_portHeldElsewhere = false;
    int m_portDeviceOpens = 0;
};

} // namespace kv::sim
