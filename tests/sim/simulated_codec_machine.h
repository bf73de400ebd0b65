#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/sim/simulated_device_system.h"

// Devices as the system lists an HD Audio function or a USB audio device:
// instance ID, hardware IDs, service, description, parent and audio
// interfaces.

namespace kv::sim {

// A REG_MULTI_SZ of the given strings.
PropertyAnswer MultiTextProperty(const std::vector<std::string>& texts);

// The hardware ID of an instance ID: everything before its last part.
std::string HardwareIdOf(const std::string& instanceId);

SimDevice HdaFunction(const std::string& instanceId, const std::string& service,
                      const std::vector<std::string>& audioPaths);
SimDevice UsbAudioDevice(const std::string& instanceId, const std::string& service,
                         const std::vector<std::string>& audioPaths);

} // namespace kv::sim
