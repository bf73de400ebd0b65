#pragma once

#include <windows.h>

#include <cstddef>

namespace kv::vad {

enum class Flow { Render, Capture };
constexpr std::size_t kFlowCount = 2;
inline std::size_t Index(Flow flow) {
    return flow == Flow::Render ? 0 : 1;
}

// Every method of the device that a test can count or make fail. QueryConnector
// and QueryPart are the QueryInterface steps a topology walk depends on.
enum class Call : unsigned {
    EnumAudioEndpoints,
    GetDefaultAudioEndpoint,
    GetDevice,
    CollectionGetCount,
    CollectionItem,
    ActivateAudioClient,
    ActivateTopology,
    OpenPropertyStore,
    DeviceGetId,
    DeviceGetState,
    PropertyGetValue,
    Initialize,
    GetBufferSize,
    GetStreamLatency,
    GetCurrentPadding,
    IsFormatSupported,
    GetMixFormat,
    GetDevicePeriod,
    Start,
    Stop,
    Reset,
    SetEventHandle,
    GetService,
    RenderGetBuffer,
    RenderReleaseBuffer,
    CaptureGetBuffer,
    CaptureReleaseBuffer,
    GetNextPacketSize,
    TopologyGetConnectorCount,
    TopologyGetConnector,
    TopologyGetSubunitCount,
    TopologyGetSubunit,
    TopologyGetPartById,
    TopologyGetDeviceId,
    ConnectorGetType,
    ConnectorGetDataFlow,
    ConnectorIsConnected,
    ConnectorGetConnectedTo,
    QueryConnector,
    QueryPart,
    PartGetName,
    PartGetLocalId,
    PartGetGlobalId,
    PartGetPartType,
    PartGetSubType,
    PartEnumPartsIncoming,
    PartEnumPartsOutgoing,
    PartGetTopologyObject,
    PartActivate,
    PartsListGetCount,
    PartsListGetPart,
    KsIsFormatSupported,
    KsGetDevicePreferredFormat,
    ClockGetFrequency,
    ClockGetPosition,
    ClockGetCharacteristics,
    Count
};
constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::Count);
const char* CallName(Call call);

// The kinds of COM object the device hands out, for leak checks.
enum class ObjectKind : unsigned {
    Enumerator,
    Collection,
    Device,
    PropertyStore,
    AudioClient,
    RenderClient,
    CaptureClient,
    Topology,
    Part,
    PartsList,
    KsFormatSupport,
    AudioClock,
    Count
};
constexpr std::size_t kObjectKindCount = static_cast<std::size_t>(ObjectKind::Count);
const char* ObjectKindName(ObjectKind kind);

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), what MMDevice and topology calls answer
// for an absent endpoint or an unconnected connector.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490L);

} // namespace kv::vad
