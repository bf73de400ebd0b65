/*
 * Builds the property answers a test gives its simulated devices, and derives the registry path
 * where an interface's parameters are kept.
 */
#include "tests/sim/sim_devices.h"

#include <cstdio>

namespace kv::sim {
namespace {

std::string GuidText(const GUID& guid) {
    // Braces, dashes and 32 hex digits make 38 characters, so with the terminator the text fits.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace

PropertyAnswer TextProperty(const std::string& text) {
    PropertyAnswer answer;
    answer.bytes.assign(text.begin(), text.end());
    answer.bytes.push_back(0);
    return answer;
}

// The size equals the text's length, so a reader that counts on a closing zero runs past the
// bytes.
PropertyAnswer UnterminatedProperty(const std::string& text) {
    PropertyAnswer answer;
    answer.bytes.assign(text.begin(), text.end());
    return answer;
}

PropertyAnswer FailingProperty(DWORD error) {
    PropertyAnswer answer;
    answer.kind = PropertyAnswer::Error;
    answer.error = error;
    return answer;
}

// Where the system keeps an interface's parameters: its symbolic link
// "\\?\<instance>\<reference>" becomes "##?#<instance>\#<reference>" under
// the interface class (lower case, as the system writes it).
std::string ParametersKeyOf(const SimInterface& iface) {
    std::string link = iface.path;
    // Searching from position 0 matches only at the start; a path without the prefix is kept
    // whole.
    if (link.rfind("\\\\?\\", 0) == 0) {
        link = link.substr(4);
    }
    // Only the first backslash splits: "\\?\a#b\wave" gives "##?#a#b\#wave". Without one the whole
    // link is the instance and the key part ends in a bare "#".
    const std::size_t split = link.find('\\');
    const std::string instance = link.substr(0, split);
    const std::string reference = split == std::string::npos ? "" : link.substr(split + 1);
    return std::string("System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                       GuidText(iface.interfaceClass) + "\\##?#" + instance + "\\#" + reference +
                       "\\Device Parameters");
}

} // namespace kv::sim
