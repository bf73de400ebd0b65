#pragma once

#include "platform/com_ptr.h"
#include "driver/asio.h"

#include <windows.h>

namespace kv::test {

// The driver as a host makes it: the registered entry named `name` under the
// machine's ASIO key, created by its CLSID (as class and as interface id).
// S_OK with `driver` holding one reference, REGDB_E_CLASSNOTREG when no
// entry has that name, or the creation's own error.
HRESULT CreateRegisteredDriver(kv::ComPtr<IASIO>& driver, const char* name = "Korvan ASIO");

} // namespace kv::test
