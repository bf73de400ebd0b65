/*
 * Builds device records for the simulated device system out of an instance ID, a service and
 * interface paths. Both public builders go through AudioDevice and differ in the fixed parent ID
 * they pass.
 */
#include "tests/sim/simulated_codec_machine.h"

namespace kv::sim {

// Each string ends in a zero and one more closes the list: "A" and "B" give A 0 B 0 0.
PropertyAnswer MultiTextProperty(const std::vector<std::string>& texts) {
    PropertyAnswer answer;
    answer.type = REG_MULTI_SZ;
    for (const std::string& text : texts) {
        answer.bytes.insert(answer.bytes.end(), text.begin(), text.end());
        answer.bytes.push_back(0);
    }
    answer.bytes.push_back(0);
    return answer;
}

// Cuts at the last backslash, so "USB\X\1" gives "USB\X"; an ID without one is returned whole.
std::string HardwareIdOf(const std::string& instanceId) {
    const std::size_t last = instanceId.rfind('\\');
    return last == std::string::npos ? instanceId : instanceId.substr(0, last);
}

namespace {

SimDevice AudioDevice(const std::string& instanceId, const std::string& service,
                      const std::vector<std::string>& audioPaths, const std::string& parent) {
    SimDevice device;
    device.instanceId = instanceId;
    device.parentId = parent;
    device.properties[SPDRP_HARDWAREID] = MultiTextProperty({HardwareIdOf(instanceId)});
    device.properties[SPDRP_DEVICEDESC] = TextProperty("High Definition Audio Device");
    // An empty service leaves the property out, so asking for it fails instead of returning empty
    // text.
    if (!service.empty()) {
        device.properties[SPDRP_SERVICE] = TextProperty(service);
    }
    for (const std::string& path : audioPaths) {
        SimInterface iface;
        iface.path = path;
        device.interfaces.push_back(iface);
    }
    return device;
}

} // namespace

SimDevice HdaFunction(const std::string& instanceId, const std::string& service,
                      const std::vector<std::string>& audioPaths) {
    return AudioDevice(instanceId, service, audioPaths, "PCI\\VEN_8086&DEV_A0C8\\3&11583659&0&FB");
}

SimDevice UsbAudioDevice(const std::string& instanceId, const std::string& service,
                         const std::vector<std::string>& audioPaths) {
    return AudioDevice(instanceId, service, audioPaths, "USB\\VID_2B5A&PID_0011\\5&2C3D&0&3");
}

} // namespace kv::sim
