#pragma once

#include <windows.h>

namespace kv::log {

// The symbolic name of an HRESULT the driver meets (audio client, COM and the
// Win32 errors its device calls return), or nullptr for any other code.
const char* HresultName(HRESULT code);

// " (NAME)" for a known code and "" otherwise, to follow the number a log line
// already prints, so that what the log said before stays a prefix of it.
const char* HresultSuffix(HRESULT code);

} // namespace kv::log
