/*
 * Turns the values of the two enums into readable text by using each value as an index into a
 * fixed table of literals. Both enums start at zero and end in Count, so the tables and the bounds
 * checks take their size from the enum itself. The strings are static: a caller may keep the
 * pointer and must not free it.
 */
#include "tests/virtual_device/vad_types.h"

namespace kv::vad {

const char* CallName(Call call) {
    // Rows follow the order of Call: EnumAudioEndpoints is 0 and takes row 0. A value inserted in
    // the enum needs its row at the same place, or the names after it are off by one and the last
    // row is null, with no compile error.
    static const char* const names[kCallCount] = {
        "EnumAudioEndpoints",
        "GetDefaultAudioEndpoint",
        "GetDevice",
        "CollectionGetCount",
        "CollectionItem",
        "ActivateAudioClient",
        "ActivateTopology",
        "OpenPropertyStore",
        "DeviceGetId",
        "DeviceGetState",
        "PropertyGetValue",
        "Initialize",
        "GetBufferSize",
        "GetStreamLatency",
        "GetCurrentPadding",
        "IsFormatSupported",
        "GetMixFormat",
        "GetDevicePeriod",
        "Start",
        "Stop",
        "Reset",
        "SetEventHandle",
        "GetService",
        "RenderGetBuffer",
        "RenderReleaseBuffer",
        "CaptureGetBuffer",
        "CaptureReleaseBuffer",
        "GetNextPacketSize",
        "TopologyGetConnectorCount",
        "TopologyGetConnector",
        "TopologyGetSubunitCount",
        "TopologyGetSubunit",
        "TopologyGetPartById",
        "TopologyGetDeviceId",
        "ConnectorGetType",
        "ConnectorGetDataFlow",
        "ConnectorIsConnected",
        "ConnectorGetConnectedTo",
        "QueryConnector",
        "QueryPart",
        "PartGetName",
        "PartGetLocalId",
        "PartGetGlobalId",
        "PartGetPartType",
        "PartGetSubType",
        "PartEnumPartsIncoming",
        "PartEnumPartsOutgoing",
        "PartGetTopologyObject",
        "PartActivate",
        "PartsListGetCount",
        "PartsListGetPart",
        "KsIsFormatSupported",
        "KsGetDevicePreferredFormat",
        "ClockGetFrequency",
        "ClockGetPosition",
        "ClockGetCharacteristics",
    };
    const auto index = static_cast<std::size_t>(call);
    // Count equals kCallCount and so gives "?", as does a larger number cast to Call.
    return index < kCallCount ? names[index] : "?";
}

const char* ObjectKindName(ObjectKind kind) {
    static const char* const names[kObjectKindCount] = {
        "Enumerator",    "Collection", "Device", "PropertyStore", "AudioClient",     "RenderClient",
        "CaptureClient", "Topology",   "Part",   "PartsList",     "KsFormatSupport", "AudioClock",
    };
    const auto index = static_cast<std::size_t>(kind);
    // AudioClock is 11 and has the last name; Count is 12 and gives "?".
    return index < kObjectKindCount ? names[index] : "?";
}

} // namespace kv::vad
