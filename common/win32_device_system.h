#pragma once

#include "common/device_system.h"

namespace kv {

// The machine's own SetupAPI, registry and device I/O.
IDeviceSystem& Win32DeviceSystem();

} // namespace kv
