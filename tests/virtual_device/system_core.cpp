/*
 * Keeps the state that one virtual device's COM objects share: its configuration, the endpoint
 * plugged in for each flow, who holds it, the capture source and the logs. One mutex guards these,
 * and getters hand out copies or shared pointers, so nothing is read through them after the lock
 * is gone. The mutex isn't recursive, so a method that holds it must not call another that takes
 * it. Endpoint states go one way: once invalidated, a state is replaced by a new object, not
 * revived. Object counts are atomics outside the mutex.
 */
#include "tests/virtual_device/system_core.h"

namespace kv::vad {
namespace {

std::atomic<long> g_processLiveObjects{0};

} // namespace

// The loopback is built from m_config because `config` has been moved from by then. This relies on
// m_config being declared before m_loopback in the class.
SystemCore::SystemCore(SystemConfig config)
    : m_config(std::move(config)), m_loopback(m_config.cable, m_config.loopbackDelayFrames,
                                              m_config.recordFile, m_config.maxRecordedBytes) {
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        // The array has no initialiser in the class, so this store is what turns signalling on for
        // both flows.
        m_signalling[Index(flow)].store(true);
        if (m_config.Endpoint(flow).present) {
            m_states[Index(flow)] =
                std::make_shared<EndpointState>(flow, m_config.Endpoint(flow).id);
        }
    }
}

SystemCore::~SystemCore() = default;

EndpointConfig SystemCore::Endpoint(Flow flow) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return flow == Flow::Render ? m_config.render : m_config.capture;
}

// Changes the configuration only. The live EndpointState keeps its id and its invalidated flag,
// whatever `config` says of `present`; SetPresent does the plugging.
void SystemCore::SetEndpoint(Flow flow, const EndpointConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.Endpoint(flow) = config;
}

TimingConfig SystemCore::Timing() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.timing;
}

void SystemCore::SetTiming(const TimingConfig& timing) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.timing = timing;
}

// A non-null result may still be invalidated, since Invalidate leaves the state in its slot;
// IsInvalid tells.
std::shared_ptr<EndpointState> SystemCore::Current(Flow flow) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states[Index(flow)];
}

bool SystemCore::IsInvalid(const EndpointState& state) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return state.invalidated;
}

void SystemCore::SetPresent(Flow flow, bool present) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_states[Index(flow)];
    m_config.Endpoint(flow).present = present;
    // Plugging in a live endpoint again keeps its state, so its streams carry on; an absent or
    // invalidated one gets a fresh object.
    if (present && (!slot || slot->invalidated)) {
        slot = std::make_shared<EndpointState>(flow, m_config.Endpoint(flow).id);
    } else if (!present && slot) {
        // Marked before the slot lets go: objects still holding this state learn of the unplugging
        // only through the flag.
        slot->invalidated = true;
        slot.reset();
    }
}

void SystemCore::ChangeDefault(Flow flow, const EndpointConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_states[Index(flow)];
    // An invalidated default is dropped here instead of being listed among the endpoints still
    // plugged in.
    if (slot && !slot->invalidated) {
        m_formerDefaults[Index(flow)].push_back(slot);
    }
    m_config.Endpoint(flow) = config;
    // `config` may arrive with `present` false, but a new default is plugged in by definition.
    m_config.Endpoint(flow).present = true;
    slot = std::make_shared<EndpointState>(flow, config.id);
}

// Former defaults follow in the order they were replaced: after A, B and C have been default in
// turn, the list is C, A, B.
std::vector<std::shared_ptr<EndpointState>> SystemCore::Plugged(Flow flow) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<EndpointState>> plugged;
    if (m_states[Index(flow)]) {
        plugged.push_back(m_states[Index(flow)]);
    }
    for (const auto& former : m_formerDefaults[Index(flow)]) {
        if (!former->invalidated) {
            plugged.push_back(former);
        }
    }
    return plugged;
}

// Unlike SetPresent(false), this leaves the state in its slot and the configuration present, so
// Current keeps returning it until it is replaced.
void SystemCore::Invalidate(Flow flow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_states[Index(flow)]) {
        m_states[Index(flow)]->invalidated = true;
    }
}

// Test and claim share one lock, so of two clients racing for the endpoint one gets false.
bool SystemCore::Claim(EndpointState& state, const std::shared_ptr<Stream>& stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (state.owner != nullptr) {
        return false;
    }
    state.owner = stream.get();
    // Weak, because the stream holds the state by shared_ptr; a strong pointer back would keep
    // both alive for ever.
    state.stream = stream;
    return true;
}

void SystemCore::Unclaim(EndpointState& state, const Stream* stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stream that never won the claim, or has already given it up, can't release another's hold.
    if (state.owner == stream) {
        state.owner = nullptr;
        state.stream.reset();
    }
}

std::shared_ptr<Stream> SystemCore::ActiveStream(Flow flow) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto& state = m_states[Index(flow)];
    if (state && state->owner) {
        return state->stream.lock();
    }
    // A former default's stream still runs until its client lets it go.
    for (auto former = m_formerDefaults[Index(flow)].rbegin();
         former != m_formerDefaults[Index(flow)].rend(); ++former) {
        // Searched newest first: if former defaults A and then B both have owners, B's stream is
        // returned.
        if ((*former)->owner) {
            return (*former)->stream.lock();
        }
    }
    return nullptr;
}

void SystemCore::SetCaptureSource(CaptureSource source, CaptureGenerator generator) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_source = source;
    m_generator = std::move(generator);
}

CaptureSource SystemCore::Source() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source;
}

// Returns a copy, so the caller can run the generator without the lock, even while
// SetCaptureSource replaces it.
CaptureGenerator SystemCore::Generator() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generator;
}

void SystemCore::CountObject(ObjectKind kind, long delta) {
    m_live[static_cast<std::size_t>(kind)] += delta;
    g_processLiveObjects += delta;
}

long SystemCore::Live(ObjectKind kind) const {
    return m_live[static_cast<std::size_t>(kind)];
}

// Counts are read one by one, so the sum is exact only while no objects are being made or
// released.
long SystemCore::LiveTotal() const {
    long total = 0;
    for (const auto& count : m_live) {
        total += count;
    }
    return total;
}

long SystemCore::ProcessLiveObjects() {
    return g_processLiveObjects;
}

void SystemCore::LogInitialize(const InitializeRecord& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initializeLog.push_back(record);
}

std::vector<InitializeRecord> SystemCore::InitializeLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initializeLog;
}

void SystemCore::NoteKsProbe(DWORD size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // smallestSize starts at 0, which no size is below, so the first call has to set it. Sizes 40,
    // 24 and 64 leave 24 and 64 after three calls.
    if (m_ksProbes.calls == 0 || size < m_ksProbes.smallestSize) {
        m_ksProbes.smallestSize = size;
    }
    if (size > m_ksProbes.largestSize) {
        m_ksProbes.largestSize = size;
    }
    ++m_ksProbes.calls;
}

KsProbeStats SystemCore::KsProbes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ksProbes;
}

} // namespace kv::vad
