#pragma once

#include "tests/virtual_device/endpoint_config.h"
#include "tests/virtual_device/endpoint_notifications.h"
#include "tests/virtual_device/fault_table.h"
#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/loopback.h"
#include "tests/virtual_device/vad_types.h"

#include <windows.h>
#include <audioclient.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::vad {

class Stream;

// Automatic: every started stream ticks from its own timer thread. Manual:
// nothing ticks unless the test steps the clock.
enum class ClockMode { Automatic, Manual };

enum class CaptureSource { Loopback, Silence, Generator };
using CaptureGenerator =
    std::function<void(BYTE* data, UINT32 frames, const StreamFormat& format, UINT64 firstFrame)>;

struct InitializeRecord {
    Flow flow = Flow::Render;
    AUDCLNT_SHAREMODE shareMode = AUDCLNT_SHAREMODE_EXCLUSIVE;
    DWORD streamFlags = 0;
    REFERENCE_TIME bufferDuration = 0;
    REFERENCE_TIME periodicity = 0;
    WAVEFORMATEXTENSIBLE format{}; // as much of the caller's format as it had
    HRESULT result = S_OK;
    UINT32 bufferFrames = 0; // granted, or proposed after a not-aligned answer
};

struct KsProbeStats {
    unsigned calls = 0;
    DWORD smallestSize = 0;
    DWORD largestSize = 0;
};

// One endpoint as it exists now. Unplugging keeps the object (old IMMDevice
// references keep answering "invalidated"); plugging back in makes a new one.
struct EndpointState {
    EndpointState(Flow f, std::wstring endpointId) : flow(f), id(std::move(endpointId)) {}
    const Flow flow;
    // The id it was plugged in with: a later default endpoint of the flow has
    // its own.
    const std::wstring id;
    // Guarded by the core's mutex.
    bool invalidated = false;
    const Stream* owner = nullptr;
    std::weak_ptr<Stream> stream;
};

// Everything the device's COM objects share. They keep it alive, so a leaked
// object never points into freed state and the live counts stay readable.
class SystemCore {
public:
    explicit SystemCore(SystemConfig config);
    ~SystemCore();
    SystemCore(const SystemCore&) = delete;
    SystemCore& operator=(const SystemCore&) = delete;

    FaultTable& Faults() { return m_faults; }
    Loopback& Cable() { return m_loopback; }
    HRESULT Enter(Call call, Flow flow) { return m_faults.Enter(call, flow); }

    EndpointConfig Endpoint(Flow flow) const;
    void SetEndpoint(Flow flow, const EndpointConfig& config);
    TimingConfig Timing() const;
    void SetTiming(const TimingConfig& timing);

    // The endpoint now plugged in, or null when absent.
    std::shared_ptr<EndpointState> Current(Flow flow) const;
    bool IsInvalid(const EndpointState& state) const;
    void SetPresent(Flow flow, bool present);
    void Invalidate(Flow flow);
    // A new endpoint of `config` becomes the flow's default; the one that was
    // default stays plugged in, enumerated and usable (its streams run on),
    // with its own id. Both answer format questions from the flow's
    // configuration, which is now `config`.
    void ChangeDefault(Flow flow, const EndpointConfig& config);
    // The flow's endpoints plugged in now: the default first.
    std::vector<std::shared_ptr<EndpointState>> Plugged(Flow flow) const;

    NotificationHub& Notifications() { return m_notifications; }

    // Exclusive use of an endpoint: false when another client holds it.
    bool Claim(EndpointState& state, const std::shared_ptr<Stream>& stream);
    void Unclaim(EndpointState& state, const Stream* stream);
    std::shared_ptr<Stream> ActiveStream(Flow flow) const;

    ClockMode Clock() const { return m_clock.load(); }
    void SetClock(ClockMode mode) { m_clock.store(mode); }
    bool Signalling(Flow flow) const { return m_signalling[Index(flow)].load(); }
    void SetSignalling(Flow flow, bool on) { m_signalling[Index(flow)].store(on); }

    void SetCaptureSource(CaptureSource source, CaptureGenerator generator);
    CaptureSource Source() const;
    CaptureGenerator Generator() const;

    void CountObject(ObjectKind kind, long delta);
    long Live(ObjectKind kind) const;
    long LiveTotal() const;
    // Objects of every core in the process, for DllCanUnloadNow.
    static long ProcessLiveObjects();

    void LogInitialize(const InitializeRecord& record);
    std::vector<InitializeRecord> InitializeLog() const;
    void NoteKsProbe(DWORD size);
    KsProbeStats KsProbes() const;

private:
    mutable std::mutex m_mutex;
    SystemConfig m_config;
    std::array<std::shared_ptr<EndpointState>, kFlowCount> m_states;
    // Endpoints that were default once and are still plugged in.
    std::array<std::vector<std::shared_ptr<EndpointState>>, kFlowCount> m_formerDefaults;
    std::vector<InitializeRecord> m_initializeLog;
    KsProbeStats m_ksProbes;
    CaptureSource m_source = CaptureSource::Loopback;
    CaptureGenerator m_generator;

    FaultTable m_faults;
    NotificationHub m_notifications;
    Loopback m_loopback;
    std::atomic<ClockMode> m_clock{ClockMode::Automatic};
    std::array<std::atomic<bool>, kFlowCount> m_signalling;
    std::array<std::atomic<long>, kObjectKindCount> m_live{};
};

} // namespace kv::vad
