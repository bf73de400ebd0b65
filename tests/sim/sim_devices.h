#pragma once

#include <windows.h>
#include <setupapi.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/korvan_protocol.h"
#include "tests/sim/sim_handles.h"
#include "tests/sim/sim_registry.h"

// The machine's device tree as a test lays it out: devices, their
// properties and their interfaces.

namespace kv::sim {

// What SetupDiGetDeviceRegistryPropertyA answers for one property.
struct PropertyAnswer {
    enum Kind {
        Value,        // the bytes, after the usual size round
        Error,        // fails with `error` every time
        Stubborn,     // ERROR_INSUFFICIENT_BUFFER asking for 64 bytes, whatever it gets
        GrowsForever, // ERROR_INSUFFICIENT_BUFFER asking for more than it got, every time
    };
    Kind kind = Value;
    DWORD type = REG_SZ;
    Bytes bytes;
    DWORD error = 0;
};
PropertyAnswer TextProperty(const std::string& text);
PropertyAnswer UnterminatedProperty(const std::string& text);
PropertyAnswer FailingProperty(DWORD error);

// One device interface. Its "Device Parameters" key sits where the system
// keeps it for this path, whatever the path's shape.
struct SimInterface {
    std::string path;
    GUID interfaceClass = kCategoryAudio;
    // The detail answer has no room for a terminator and carries none.
    bool pathUnterminated = false;
    // The size query answers, the detail itself fails.
    bool detailFails = false;
    bool parametersKey = true;
    std::optional<RegistryValue> friendlyName = RegString("Korvan Wave");
    // Enumerating this interface fails with this error instead (0: no error).
    DWORD enumError = 0;
};

struct SimDevice {
    std::string instanceId;
    GUID setupClass = kDevClassMedia;
    bool instanceIdUnterminated = false;
    bool instanceIdFails = false;
    // The parent device node's instance ID; none when empty.
    std::string parentId;
    // SPDRP_* code to answer; a property not listed answers ERROR_INVALID_DATA.
    std::map<DWORD, PropertyAnswer> properties;
    std::vector<SimInterface> interfaces;
};

// Where the system keeps an interface's "Device Parameters" key, below
// HKEY_LOCAL_MACHINE.
std::string ParametersKeyOf(const SimInterface& iface);

} // namespace kv::sim
