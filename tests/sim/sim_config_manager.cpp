#include "tests/sim/sim_config_manager.h"

#include <cstring>

namespace kv::sim {
namespace {

// Device nodes of parents are numbered apart from the listed devices.
constexpr DEVINST kParentNodes = 0x100000;

} // namespace

CONFIGRET SimConfigManager::CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG) {
    if (!parent) {
        return CR_INVALID_POINTER;
    }
    *parent = 0;
    if (device == 0 || device > m_devices.size()) {
        return CR_INVALID_DEVNODE;
    }
    if (m_devices[device - 1].parentId.empty()) {
        return CR_NO_SUCH_DEVNODE;
    }
    *parent = kParentNodes + device;
    return CR_SUCCESS;
}

CONFIGRET SimConfigManager::CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG bufferLength,
                                              ULONG) {
    if (!buffer) {
        return CR_INVALID_POINTER;
    }
    const bool isParent = device > kParentNodes;
    const DEVINST node = isParent ? device - kParentNodes : device;
    if (node == 0 || node > m_devices.size()) {
        return CR_INVALID_DEVNODE;
    }
    const std::string& id =
        isParent ? m_devices[node - 1].parentId : m_devices[node - 1].instanceId;
    if (bufferLength < id.size()) {
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, id.data(), id.size());
    // As the system does, the terminator only when there is room for it.
    if (bufferLength > id.size()) {
        buffer[id.size()] = '\0';
    }
    return CR_SUCCESS;
}

} // namespace kv::sim
