#pragma once

#include <windows.h>

#include <string>

namespace kv::test {

// regsvr32's exit code for `dll` (0 when the DLL's own entry point
// succeeded), or the error that kept regsvr32 from running at all.
// `arguments` go before the path, e.g. "/u".
DWORD RunRegsvr32(const std::string& arguments, const std::string& dll);

// The in-process server registered for the system's endpoint enumerator
// class, empty when there is none.
std::string EnumeratorServer();

} // namespace kv::test
