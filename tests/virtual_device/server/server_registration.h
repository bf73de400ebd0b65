#pragma once

#include <windows.h>

namespace kv::vad {

// Registers this module as the in-process server of the system's endpoint
// enumerator class, keeping the registration it replaces so that
// UnregisterEnumeratorServer can put it back: the test prefix is shared by
// every test of a run.
HRESULT RegisterEnumeratorServer(HMODULE module);
HRESULT UnregisterEnumeratorServer();

} // namespace kv::vad
