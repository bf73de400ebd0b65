#pragma once

#include <windows.h>

namespace kv::test {

// How many kernel handles this process holds. GetProcessHandleCount where the
// system answers it; Wine 8 reports 0 there, so the process's entries in the
// system-wide handle list are counted instead. 0 when neither answers.
DWORD ProcessHandleCount();

} // namespace kv::test
