#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <cstddef>

constexpr std::size_t kEndpointNameBytes = 256;

// The endpoint's friendly name in the OEM code page, terminated. Returns 1
// when read; 0 otherwise, and the name is then empty.
int GetEndpointFriendlyName(IMMDevice* device, char (&name)[kEndpointNameBytes]);
