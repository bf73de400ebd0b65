#pragma once

#include <windows.h>

#include <type_traits>

// What the detection and the codec table search share when they walk the
// machine's audio devices: the fixed SetupAPI buffers, and the HD Audio
// drivers whose codecs codec access can reach.

namespace kv::codec {

// The wide instance ID buffer of the device walks, in characters.
inline constexpr DWORD kInstanceIdChars = 255;
// The detail buffer handed to the platform: a header and a path far longer
// than any path kept.
inline constexpr DWORD kDetailBytes = 1000;

// How a supported HD Audio driver takes verbs: a vendor driver through the
// function's "wave" interface, the system's class driver on any of them.
enum class HdaDriver { Vendor, Class };

struct HdaDriverService {
    const char* name;
    HdaDriver driver;
};

inline constexpr HdaDriverService kHdaDriverServices[] = {
    {"IntcAzAudAddService", HdaDriver::Vendor},
    {"KVHDMIAzAudService", HdaDriver::Vendor},
    {"HdAudAddService", HdaDriver::Class},
};

namespace detail {

template <typename Char> bool HoldsAscii(const Char* text, const char* name) {
    using Code = std::make_unsigned_t<Char>;
    for (; *text; ++text) {
        const Char* t = text;
        const char* n = name;
        while (*n && static_cast<Code>(*t) == static_cast<unsigned char>(*n)) {
            ++t;
            ++n;
        }
        if (*n == '\0') {
            return true;
        }
    }
    return false;
}

} // namespace detail

// Whether the service name (ANSI or wide, as the device registry gave it)
// holds the name of a service of `driver` in the table.
template <typename Char> bool NamesHdaDriver(const Char* service, HdaDriver driver) {
    for (const HdaDriverService& entry : kHdaDriverServices) {
        if (entry.driver == driver && detail::HoldsAscii(service, entry.name)) {
            return true;
        }
    }
    return false;
}

} // namespace kv::codec
