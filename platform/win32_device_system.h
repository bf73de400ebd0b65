#pragma once

#include "platform/device_system.h"

namespace kv {

// The machine's own SetupAPI, registry, device I/O, files, mutexes,
// resources, signature checks and service manager.
IDeviceSystem& Win32DeviceSystem();

} // namespace kv
