#pragma once

#include "tests/virtual_device/endpoint_config.h"
#include "tests/virtual_device/fault_table.h"
#include "tests/virtual_device/loopback.h"
#include "tests/virtual_device/stream.h"
#include "tests/virtual_device/system_core.h"
#include "tests/virtual_device/vad_types.h"

#include <windows.h>
#include <mmdeviceapi.h>

#include <memory>
#include <optional>
#include <vector>

namespace kv::vad {

// The virtual HD Audio endpoint pair, as a test drives it: configure it, hand
// its enumerator to the code under test, play the device clock, break things,
// and read back what happened.
//
// Configuration given at construction, or later through SetEndpoint and
// SetTiming, applies to calls made from then on; a client keeps what its
// Initialize granted, its timing model included.
class VirtualAudioSystem {
public:
    explicit VirtualAudioSystem(SystemConfig config = SystemConfig());
    ~VirtualAudioSystem();
    VirtualAudioSystem(const VirtualAudioSystem&) = delete;
    VirtualAudioSystem& operator=(const VirtualAudioSystem&) = delete;

    // A new IMMDeviceEnumerator on this device (one reference, the caller's).
    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator);

    EndpointConfig Endpoint(Flow flow) const;
    void SetEndpoint(Flow flow, const EndpointConfig& config);
    // The timing model of streams initialised from now on.
    TimingConfig Timing() const;
    void SetTiming(const TimingConfig& timing);

    // Unplugs or plugs back an endpoint. An unplugged endpoint is no longer
    // enumerated and everything obtained from it answers
    // AUDCLNT_E_DEVICE_INVALIDATED; plugging it back makes a fresh endpoint.
    void SetPresent(Flow flow, bool present);
    // The endpoint stays enumerable but is invalidated from now on (device
    // removal under a running stream); its clock stops.
    void Invalidate(Flow flow);
    // A new endpoint of `config` becomes the flow's default; the former one
    // stays plugged in with its streams (see SystemCore::ChangeDefault).
    void ChangeDefault(Flow flow, const EndpointConfig& config);

    // Endpoint notifications. Nothing above sends any: a test sends what the
    // system would, and each call returns once every registered client has
    // been called on the device's notifying thread.
    void NotifyDefaultChanged(Flow flow, ERole role, const wchar_t* id);
    void NotifyStateChanged(const std::wstring& id, DWORD state);
    void NotifyAdded(const std::wstring& id);
    void NotifyRemoved(const std::wstring& id);
    std::size_t NotificationClients() const;
    NotificationViolations NotificationRuleViolations() const;

    // The device clock. In manual mode nothing ticks unless the test steps
    // it; Step works in either mode and returns the streams it ticked.
    void SetClockMode(ClockMode mode);
    unsigned Step(Flow flow, unsigned periods = 1);
    // While off, periods still pass but the stream's event is not set.
    void SetSignalling(Flow flow, bool on);

    // The capture endpoint's input: the render loopback (default), silence,
    // or a generator the test provides.
    void SetCaptureSource(CaptureSource source, CaptureGenerator generator = nullptr);
    void SetLoopbackDelay(UINT32 frames);
    Recording RecordedRender() const;
    void ClearRecording();
    UINT64 LoopbackStarvedFrames() const;

    // Fault injection and call counts.
    void Fail(const FaultRule& rule);
    void Fail(Call call, HRESULT result, std::optional<Flow> flow = std::nullopt, unsigned skip = 0,
              unsigned times = 1);
    void FailFromNowOn(Call call, HRESULT result, std::optional<Flow> flow = std::nullopt);
    void ClearFaults();
    void SetCallHook(FaultTable::Hook hook);
    unsigned CallCount(Call call, std::optional<Flow> flow = std::nullopt) const;

    // The stream holding an endpoint now, if any.
    std::optional<StreamSetup> ActiveStream(Flow flow) const;
    std::optional<StreamStats> ActiveStreamStats(Flow flow) const;
    std::vector<InitializeRecord> InitializeLog() const;
    KsProbeStats KsProbes() const;

    // Objects of this device still alive, by kind or in total.
    long LiveObjects(ObjectKind kind) const;
    long LiveObjects() const;

    const std::shared_ptr<SystemCore>& Core() const { return m_core; }

private:
    std::shared_ptr<SystemCore> m_core;
};

} // namespace kv::vad
