/*
 * Plays the host's side of ASIO for a driver under test. Static callbacks find the one live host
 * through a global pointer, record the call and pass it on to that host's handlers. On each
 * bufferSwitch the host may read the sample position, then fills the output halves with a ramp,
 * captures or checks the input halves, and runs the test's hook. UseBuffers comes first, then the
 * options such as CaptureInputs and KeepPositions, then the driver's start; the options are plain
 * fields and vectors without a lock, so they must not change while callbacks run.
 */
#include "tests/support/scripted_host.h"

#include "tests/support/wide_ramp.h"
#include "tools/kvhost/ramp.h"

#include <cstdio>
#include <cstdlib>

namespace kv::test {

namespace {

std::atomic<ScriptedHost*> g_active{nullptr};
std::atomic<int> g_stray{0};

// Selectors 1 to 7 have a slot of their own; any other value, such as 0 or 9, shares slot 0, both
// for answers and for counts.
int SelectorIndex(std::int32_t selector) {
    return selector > 0 && selector < 8 ? selector : 0;
}

} // namespace

ScriptedHost::ScriptedHost(bool usualAnswers)
    : m_callbacks{&OnBufferSwitch, &OnSampleRateDidChange, &OnAsioMessage, &OnBufferSwitchTimeInfo},
      m_slots(new Slot[kRecordCapacity]) {
    for (auto& answer : m_answers) {
        answer = Answer{};
    }
    Supports(kAsioResyncRequest, usualAnswers);
    Supports(kAsioLatenciesChanged, usualAnswers);
    Supports(kAsioResetRequest, usualAnswers);
    ScriptedHost* none = nullptr;
    // The exchange succeeds only while no host is registered, so two hosts can never both claim
    // the callbacks.
    if (!g_active.compare_exchange_strong(none, this)) {
        std::fprintf(stderr, "ScriptedHost: a second host while one is active\n");
        std::abort();
    }
}

ScriptedHost::~ScriptedHost() {
    g_active = nullptr;
}

void ScriptedHost::Supports(std::int32_t selector, bool supported, std::int32_t answer) {
    m_answers[SelectorIndex(selector)] = Answer{supported, supported ? answer : 0};
}

void ScriptedHost::UseBuffers(IASIO& driver, const ASIOBufferInfo* infos, int count,
                              std::int32_t frames, bool checkInputs, int rampBits) {
    // This also switches off capturing, position keeping and the wide ramp, which is why those are
    // asked for after UseBuffers.
    ForgetBuffers();
    m_driver = &driver;
    m_frames = frames;
    m_checkInputs = checkInputs;
    m_rampBits = rampBits;
    for (int i = 0; i < count; ++i) {
        ASIOChannelInfo info{};
        info.channel = infos[i].channelNum;
        info.isInput = infos[i].isInput;
        Channel channel;
        channel.info = infos[i];
        channel.units = frames;
        if (driver.getChannelInfo(&info) == ASE_OK) {
            channel.format = SampleFormatOf(info.type);
            if (info.type == ASIOSTDSDInt8MSB1) {
                channel.format = SampleFormatOf(ASIOSTInt32LSB);
                // One 32-bit word holds 32 one-bit samples: a half of 512 frames is 64 bytes, so
                // 16 ramp values.
                channel.units = frames / 32;
            }
        }
        m_channels.push_back(channel);
    }
}

void ScriptedHost::ForgetBuffers() {
    m_channels.clear();
    m_capture = false;
    m_keepPositions = false;
    m_rampAtPosition = false;
    m_restartAtZero = false;
    m_wideRamp = false;
    m_positions.clear();
    m_stamps.clear();
    m_halves.clear();
    m_framesWritten = 0;
    m_inputOnRamp = 0;
    m_inputBreaks = 0;
}

// The reserved capacity doubles as the limit: Keep stops when a channel's vector is full instead
// of letting it grow.
void ScriptedHost::CaptureInputs(std::size_t frames) {
    m_capture = true;
    for (Channel& channel : m_channels) {
        if (channel.info.isInput) {
            channel.captured.clear();
            channel.captured.reserve(frames);
        }
    }
}

void ScriptedHost::KeepPositions(std::size_t switches, bool rampAtPosition) {
    m_keepPositions = true;
    m_rampAtPosition = rampAtPosition;
    m_positions.clear();
    m_positions.reserve(switches);
    m_stamps.clear();
    m_stamps.reserve(switches);
    m_halves.clear();
    m_halves.reserve(switches);
}

void ScriptedHost::RestartAtPositionZero() {
    m_restartAtZero = true;
}

void ScriptedHost::UseWideRamp() {
    m_wideRamp = true;
}

// Clearing a vector keeps its capacity, so the limits still hold and nothing is allocated on the
// streaming thread. The totals of input samples on the ramp and of breaks run on across restarts.
void ScriptedHost::Restart() {
    for (Channel& channel : m_channels) {
        channel.next = 0;
        channel.expected = -1;
        channel.captured.clear();
    }
    m_positions.clear();
    m_stamps.clear();
    m_halves.clear();
    m_framesWritten = 0;
    if (onRestart) {
        onRestart();
    }
}

const std::vector<std::uint32_t>& ScriptedHost::Captured(int channel) const {
    for (const Channel& c : m_channels) {
        if (c.info.isInput && c.info.channelNum == channel) {
            return c.captured;
        }
    }
    static const std::vector<std::uint32_t> none;
    return none;
}

int ScriptedHost::Messages(std::int32_t selector) const {
    return m_messages[SelectorIndex(selector)].load();
}

int ScriptedHost::Count(HostCallback kind) const {
    return m_kinds[static_cast<int>(kind)].load();
}

// m_nextSlot goes on counting past the capacity, hence both bounds. A slot that was taken but is
// still being written is not ready and is left out; the acquire load pairs with the release store
// in Record, so a ready slot is read whole.
std::vector<CallbackRecord> ScriptedHost::Records() const {
    std::vector<CallbackRecord> records;
    const std::size_t taken = m_nextSlot.load();
    for (std::size_t i = 0; i < taken && i < kRecordCapacity; ++i) {
        if (m_slots[i].ready.load(std::memory_order_acquire)) {
            records.push_back(m_slots[i].record);
        }
    }
    return records;
}

std::vector<CallbackRecord> ScriptedHost::Records(HostCallback kind) const {
    std::vector<CallbackRecord> records;
    for (const CallbackRecord& record : Records()) {
        if (record.kind == kind) {
            records.push_back(record);
        }
    }
    return records;
}

int ScriptedHost::StrayCallbacks() {
    return g_stray.load();
}

void ScriptedHost::Record(const CallbackRecord& record) {
    ++m_kinds[static_cast<int>(record.kind)];
    // The atomic increment gives each caller a slot of its own, so callbacks on different threads
    // can record at the same time without a lock. Past the capacity only the counts go up.
    const std::size_t slot = m_nextSlot.fetch_add(1);
    if (slot < kRecordCapacity) {
        m_slots[slot].record = record;
        m_slots[slot].ready.store(true, std::memory_order_release);
    }
}

void ScriptedHost::Switch(std::int32_t half, ASIOBool directProcess) {
    m_inSwitch = true;
    CallbackRecord record;
    record.kind = HostCallback::BufferSwitch;
    record.a = half;
    record.b = directProcess;
    record.thread = GetCurrentThreadId();
    record.time = std::chrono::steady_clock::now();
    Record(record);
    std::int64_t position = -1;
    if (m_keepPositions && m_driver) {
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        std::int64_t time = 0;
        if (m_driver->getSamplePosition(&samples, &stamp) == ASE_OK) {
            // The driver gives 64-bit values as two 32-bit parts: hi 1 and lo 5 make 4294967301.
            position = static_cast<std::int64_t>((std::uint64_t{samples.hi} << 32) | samples.lo);
            time = static_cast<std::int64_t>((std::uint64_t{stamp.hi} << 32) | stamp.lo);
        }
        // Restarting before the position is stored makes this zero the first entry of the new run.
        if (m_restartAtZero && position == 0) {
            Restart();
        }
        // The three vectors grow together, so one index means the same switch in all of them.
        if (m_positions.size() < m_positions.capacity()) {
            m_positions.push_back(position);
            m_stamps.push_back(time);
            m_halves.push_back(half);
        }
    }
    if (half == 0 || half == 1) {
        const std::uint64_t first = m_framesWritten.load();
        for (Channel& channel : m_channels) {
            if (m_rampAtPosition && position >= 0 && m_frames > 0) {
                // Scales the position from frames to ramp values. Where units equals frames it is
                // the position itself; for DSD with 512 frames and 16 units, position 1024 gives
                // word 32.
                channel.next = static_cast<std::uint64_t>(position) *
                               static_cast<std::uint64_t>(channel.units) /
                               static_cast<std::uint64_t>(m_frames);
            }
            void* buffer = channel.info.buffers[half];
            if (!buffer || !channel.format.Valid()) {
                continue;
            }
            if (!channel.info.isInput && m_wideRamp) {
                FillWideRamp(channel.format, buffer, channel.info.channelNum, channel.next,
                             static_cast<std::size_t>(channel.units));
                channel.next += static_cast<std::uint64_t>(channel.units);
                continue;
            }
            if (!channel.info.isInput) {
                FillRamp(channel.format, buffer, channel.info.channelNum, channel.next,
                         static_cast<std::size_t>(channel.units), m_rampBits);
                channel.next += static_cast<std::uint64_t>(channel.units);
                continue;
            }
            if (m_capture) {
                Keep(channel, buffer);
            }
            if (m_checkInputs) {
                CheckInput(channel, buffer);
            }
        }
        // Counted in frames, even for DSD channels, whose own ramp advances by words.
        m_framesWritten = first + static_cast<std::uint64_t>(m_frames);
    }
    if (onSwitch) {
        onSwitch(half);
    }
    // Raised last, so a thread that sees the count reach N knows that N switches have finished,
    // hook included.
    ++m_switches;
    m_inSwitch = false;
}

void ScriptedHost::Keep(Channel& channel, const void* half) {
    for (std::int32_t f = 0;
         f < channel.units && channel.captured.size() < channel.captured.capacity(); ++f) {
        channel.captured.push_back(ReadSample(channel.format, half, static_cast<std::size_t>(f)));
    }
}

void ScriptedHost::CheckInput(Channel& channel, const void* half) {
    const SampleFormat ramp = RampFormat(channel.format, m_rampBits);
    // Moves the ramp's bits down to the bottom of the sample: with a 32-bit type and a 16-bit ramp
    // the shift is 16, and 0x12340000 is compared as 0x1234.
    const int shift = channel.format.bits - ramp.bits;
    const int number = channel.info.channelNum;
    for (std::int32_t f = 0; f < channel.units; ++f) {
        const std::uint32_t value =
            ReadSample(channel.format, half, static_cast<std::size_t>(f)) >> shift;
        // Zeros before the first sound are skipped and counted nowhere. The first other value sets
        // where the ramp is expected to be; from then on a zero is compared like any other value.
        if (channel.expected < 0) {
            if (value == 0) {
                continue;
            }
            channel.expected = RampFrameOf(number, value, ramp);
        }
        // If frame 10 is expected and the value belongs to frame 12, that is one break, and 13 is
        // expected next.
        if (value == RampValue(number, static_cast<std::uint64_t>(channel.expected), ramp)) {
            ++m_inputOnRamp;
        } else {
            ++m_inputBreaks;
        }
        // A break restarts the ramp where the channel is now, so that one
        // lost frame counts once.
        channel.expected = static_cast<std::int64_t>(RampFrameOf(number, value, ramp)) + 1;
    }
}

std::int32_t ScriptedHost::Message(std::int32_t selector, std::int32_t value) {
    // The hook runs before the answer is looked up, so a Supports call made inside it already
    // affects this answer.
    if (onMessage) {
        onMessage(selector, value);
    }
    std::int32_t answer = 0;
    if (selector == kAsioSelectorSupported) {
        // A support query is looked up by value, the selector being asked about, but is counted
        // below under kAsioSelectorSupported itself.
        answer = m_answers[SelectorIndex(value)].load().supported ? 1 : 0;
    } else {
        const Answer set = m_answers[SelectorIndex(selector)].load();
        answer = set.supported ? set.answer : 0;
    }
    ++m_messages[SelectorIndex(selector)];
    CallbackRecord record;
    record.kind = HostCallback::AsioMessage;
    record.a = selector;
    record.b = value;
    record.answer = answer;
    record.thread = GetCurrentThreadId();
    record.time = std::chrono::steady_clock::now();
    Record(record);
    return answer;
}

void ScriptedHost::OnBufferSwitch(std::int32_t half, ASIOBool directProcess) {
    if (ScriptedHost* host = g_active.load()) {
        host->Switch(half, directProcess);
    } else {
        ++g_stray;
    }
}

void ScriptedHost::OnSampleRateDidChange(ASIOSampleRate rate) {
    if (ScriptedHost* host = g_active.load()) {
        CallbackRecord record;
        record.kind = HostCallback::SampleRateDidChange;
        record.rate = rate;
        record.thread = GetCurrentThreadId();
        record.time = std::chrono::steady_clock::now();
        // Recorded before the hook runs, so the hook already finds this call among the records.
        host->Record(record);
        if (host->onRateChange) {
            host->onRateChange(rate);
        }
    } else {
        ++g_stray;
    }
}

std::int32_t ScriptedHost::OnAsioMessage(std::int32_t selector, std::int32_t value, void*,
                                         double*) {
    if (ScriptedHost* host = g_active.load()) {
        return host->Message(selector, value);
    }
    ++g_stray;
    return 0;
}

// Records the call and nothing more: no half is written or read, onSwitch does not run and
// Switches does not go up.
ASIOTime* ScriptedHost::OnBufferSwitchTimeInfo(ASIOTime*, std::int32_t half,
                                               ASIOBool directProcess) {
    if (ScriptedHost* host = g_active.load()) {
        CallbackRecord record;
        record.kind = HostCallback::BufferSwitchTimeInfo;
        record.a = half;
        record.b = directProcess;
        record.thread = GetCurrentThreadId();
        record.time = std::chrono::steady_clock::now();
        host->Record(record);
    } else {
        ++g_stray;
    }
    return nullptr;
}

} // namespace kv::test
