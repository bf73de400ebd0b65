/*
 * Gives a test one object through which to drive the virtual device, while the state itself lives
 * in a shared SystemCore. Enumerators are built on that same core, so what a test sets here and
 * what a client does through COM meet there. Calls go to the core or to one of its parts: the
 * notifications, the cable or the fault table. Stepping and stream queries first look up the
 * flow's active stream and have a separate answer for when there is none.
 */
#include "tests/virtual_device/virtual_audio_system.h"

#include "tests/virtual_device/mm_device_objects.h"

namespace kv::vad {

VirtualAudioSystem::VirtualAudioSystem(SystemConfig config)
    : m_core(std::make_shared<SystemCore>(std::move(config))) {}

// Drops only this object's share of the core; a copy taken through Core() keeps it alive.
VirtualAudioSystem::~VirtualAudioSystem() = default;

// The caller's pointer is cleared before the object is built, so a failure later on does not leave
// a stale value in it.
HRESULT VirtualAudioSystem::CreateEnumerator(IMMDeviceEnumerator** enumerator) {
    if (!enumerator) {
        return E_POINTER;
    }
    *enumerator = nullptr;
    return HandOut(NewObject<DeviceEnumerator>(m_core), enumerator);
}

EndpointConfig VirtualAudioSystem::Endpoint(Flow flow) const {
    return m_core->Endpoint(flow);
}

void VirtualAudioSystem::SetEndpoint(Flow flow, const EndpointConfig& config) {
    m_core->SetEndpoint(flow, config);
    // The present flag is applied through SetPresent too, once the configuration is in place, so a
    // config with present = false also unplugs the endpoint.
    m_core->SetPresent(flow, config.present);
}

TimingConfig VirtualAudioSystem::Timing() const {
    return m_core->Timing();
}

void VirtualAudioSystem::SetTiming(const TimingConfig& timing) {
    m_core->SetTiming(timing);
}

void VirtualAudioSystem::SetPresent(Flow flow, bool present) {
    m_core->SetPresent(flow, present);
}

void VirtualAudioSystem::Invalidate(Flow flow) {
    m_core->Invalidate(flow);
}

void VirtualAudioSystem::ChangeDefault(Flow flow, const EndpointConfig& config) {
    m_core->ChangeDefault(flow, config);
}

void VirtualAudioSystem::NotifyDefaultChanged(Flow flow, ERole role, const wchar_t* id) {
    EndpointNotice notice;
    notice.kind = EndpointNotice::Kind::DefaultChanged;
    notice.flow = flow == Flow::Render ? eRender : eCapture;
    notice.role = role;
    // Kept apart from the text, because a null id and an empty one would otherwise look the same
    // in the notice.
    notice.hasId = id != nullptr;
    notice.id = id ? id : L"";
    m_core->Notifications().Deliver(notice);
}

void VirtualAudioSystem::NotifyStateChanged(const std::wstring& id, DWORD state) {
    EndpointNotice notice;
    notice.kind = EndpointNotice::Kind::StateChanged;
    notice.id = id;
    notice.state = state;
    m_core->Notifications().Deliver(notice);
}

void VirtualAudioSystem::NotifyAdded(const std::wstring& id) {
    EndpointNotice notice;
    notice.kind = EndpointNotice::Kind::Added;
    notice.id = id;
    m_core->Notifications().Deliver(notice);
}

void VirtualAudioSystem::NotifyRemoved(const std::wstring& id) {
    EndpointNotice notice;
    notice.kind = EndpointNotice::Kind::Removed;
    notice.id = id;
    m_core->Notifications().Deliver(notice);
}

std::size_t VirtualAudioSystem::NotificationClients() const {
    return m_core->Notifications().Registered();
}

NotificationViolations VirtualAudioSystem::NotificationRuleViolations() const {
    return m_core->Notifications().Violations();
}

void VirtualAudioSystem::SetClockMode(ClockMode mode) {
    m_core->SetClock(mode);
}

unsigned VirtualAudioSystem::Step(Flow flow, unsigned periods) {
    // Looked up once: the shared pointer keeps this stream alive through the loop, and all the
    // ticks go to it even if the endpoint gets another stream meanwhile.
    const std::shared_ptr<Stream> stream = m_core->ActiveStream(flow);
    if (!stream) {
        return 0;
    }
    for (unsigned i = 0; i < periods; ++i) {
        stream->Tick();
    }
    // Counts streams, not periods: Step(flow, 5) ticks five times and returns 1, and Step(flow, 0)
    // returns 1 without a tick.
    return 1;
}

void VirtualAudioSystem::SetSignalling(Flow flow, bool on) {
    m_core->SetSignalling(flow, on);
}

void VirtualAudioSystem::SetCaptureSource(CaptureSource source, CaptureGenerator generator) {
    m_core->SetCaptureSource(source, std::move(generator));
}

void VirtualAudioSystem::SetLoopbackDelay(UINT32 frames) {
    m_core->Cable().SetDelay(frames);
}

Recording VirtualAudioSystem::RecordedRender() const {
    return m_core->Cable().Recorded();
}

void VirtualAudioSystem::ClearRecording() {
    m_core->Cable().ClearRecording();
}

UINT64 VirtualAudioSystem::LoopbackStarvedFrames() const {
    return m_core->Cable().StarvedFrames();
}

void VirtualAudioSystem::Fail(const FaultRule& rule) {
    m_core->Faults().Add(rule);
}

void VirtualAudioSystem::Fail(Call call, HRESULT result, std::optional<Flow> flow, unsigned skip,
                              unsigned times) {
    Fail(FaultRule{call, result, flow, skip, times});
}

void VirtualAudioSystem::FailFromNowOn(Call call, HRESULT result, std::optional<Flow> flow) {
    // The zeros are skip and times, in FaultRule's field order; times = 0 is what sets this rule
    // apart from a plain Fail, whose default is 1.
    Fail(FaultRule{call, result, flow, 0, 0});
}

void VirtualAudioSystem::ClearFaults() {
    m_core->Faults().Clear();
}

void VirtualAudioSystem::SetCallHook(FaultTable::Hook hook) {
    m_core->Faults().SetHook(std::move(hook));
}

unsigned VirtualAudioSystem::CallCount(Call call, std::optional<Flow> flow) const {
    return m_core->Faults().Count(call, flow);
}

std::optional<StreamSetup> VirtualAudioSystem::ActiveStream(Flow flow) const {
    const std::shared_ptr<Stream> stream = m_core->ActiveStream(flow);
    if (!stream) {
        return std::nullopt;
    }
    return stream->Setup();
}

// Looks the stream up anew, so a setup and statistics read one after the other can belong to
// different streams if one replaced the other in between. No stream gives nullopt, not zeroed
// statistics.
std::optional<StreamStats> VirtualAudioSystem::ActiveStreamStats(Flow flow) const {
    const std::shared_ptr<Stream> stream = m_core->ActiveStream(flow);
    if (!stream) {
        return std::nullopt;
    }
    return stream->Stats();
}

std::vector<InitializeRecord> VirtualAudioSystem::InitializeLog() const {
    return m_core->InitializeLog();
}

KsProbeStats VirtualAudioSystem::KsProbes() const {
    return m_core->KsProbes();
}

long VirtualAudioSystem::LiveObjects(ObjectKind kind) const {
    return m_core->Live(kind);
}

long VirtualAudioSystem::LiveObjects() const {
    return m_core->LiveTotal();
}

} // namespace kv::vad
