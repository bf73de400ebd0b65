#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <vector>

#include "tests/sim/sim_devices.h"

// Configuration Manager over the machine's device tree: the device nodes of
// the listed devices (numbered as SetupAPI numbers them) and their parents.

namespace kv::sim {

class SimConfigManager {
public:
    explicit SimConfigManager(const std::vector<SimDevice>& devices) : m_devices(devices) {}
    SimConfigManager(const SimConfigManager&) = delete;
    SimConfigManager& operator=(const SimConfigManager&) = delete;

    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags);
    CONFIGRET CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength, ULONG flags);

private:
    const std::vector<SimDevice>& m_devices;
};

} // namespace kv::sim
