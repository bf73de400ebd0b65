#pragma once

#include "tests/virtual_device/system_core.h"

#include <memory>

namespace kv::vad {

// The server's one device in this process: the one its enumerators share,
// made (with the registry read again) when none of its objects is alive.
std::shared_ptr<SystemCore> ServerCore();
// The same device, or null when no object of the server is alive: a test's
// control call never makes a device of its own that nothing would use.
std::shared_ptr<SystemCore> LiveServerCore();

} // namespace kv::vad
