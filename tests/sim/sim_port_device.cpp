#include "tests/sim/sim_port_device.h"

#include <algorithm>

namespace kv::sim {
using namespace detail;

HANDLE SimPortDevice::Open(const std::string& path, DWORD share) {
    const std::string device = Lower(path);
    const auto& services = m_services.Services();
    const bool present = std::any_of(services.begin(), services.end(), [&](const auto& entry) {
        return entry.second.running && Lower(entry.second.device) == device;
    });
    if (!present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool openHere = std::any_of(m_portHandles.begin(), m_portHandles.end(),
                                      [&](const auto& entry) { return entry.second == device; });
    if (m_portHeldElsewhere || (openHere && share == 0)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    ++m_portDeviceOpens;
    const std::uintptr_t token = m_handles.Next();
    m_portHandles[token] = device;
    return reinterpret_cast<HANDLE>(token);
}

int SimPortDevice::OpenHandles() const {
    return static_cast<int>(m_portHandles.size());
}

bool SimPortDevice::Close(HANDLE handle) {
    return m_portHandles.erase(Token(handle)) != 0;
}

} // namespace kv::sim
