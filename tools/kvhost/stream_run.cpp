#include "tools/kvhost/stream_run.h"

#include "platform/unique_handle.h"
#include "driver/stream_mode.h"
#include "tools/kvhost/busy_load.h"
#include "tools/kvhost/ramp.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// asioMessage selectors a host answers beyond the two the driver sends.
enum : std::int32_t {
    kSelectorSupported = 1,
    kEngineVersion = 2,
    kResetRequest = 3,
    kBufferSizeChange = 4,
    kResyncRequest = 5,
    kLatenciesChanged = 6,
    kSupportsTimeInfo = 7,
};

double QpcSeconds(std::int64_t ticks) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(ticks) / frequency;
}

std::int64_t QpcNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::uint64_t FileTimeUnits(const FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// Kernel plus user time of a thread, in 100-ns units; false if unreadable.
bool ThreadTime(HANDLE thread, std::uint64_t& units) {
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
        return false;
    }
    units = FileTimeUnits(kernel) + FileTimeUnits(user);
    return true;
}

// Everything the callbacks touch. ASIO callbacks are plain functions with no
// user pointer, so a host keeps one context per process, as every host does;
// it is never freed, so that a driver calling back late finds it still there.
struct HostContext {
    IASIO* driver = nullptr;
    std::int32_t bufferSize = 0;
    std::vector<ASIOBufferInfo> buffers; // outputs first, then inputs
    std::vector<SampleFormat> formats;
    std::vector<int> rampBits; // per output
    int outputs = 0;
    OutputSignal signal = OutputSignal::Silence;
    Tone tone;

    std::uint64_t framesPlayed = 0;
    // The host's timeline: the first switch's position is frame 0 of the
    // capture buffers; halves are kept in position order only, so that a
    // position going back never overwrites what was kept.
    std::int64_t origin = 0;
    std::atomic<std::int64_t> lastPosition{0};
    std::int64_t storedEnd = 0; // frames, from the origin
    std::vector<std::vector<unsigned char>> captured;
    std::size_t captureCapacity = 0; // frames
    std::vector<SwitchRecord> records;
    std::uint64_t recordsDropped = 0;

    // Stalls, in frames from the origin: the next one due and the last one
    // the run leaves room for.
    std::int64_t stallEveryFrames = 0;
    std::int64_t nextStall = 0;
    std::int64_t lastStall = 0;
    DWORD stallMs = 0;
    std::uint64_t stallsMade = 0;

    std::vector<std::int64_t> resyncPositions; // sized before the run
    std::atomic<std::uint64_t> resyncs{0};

    std::int64_t startQpc = 0;
    std::int64_t hostQpcTicks = 0;
    DWORD threadId = 0;
    kv::UniqueHandle thread;
    std::uint64_t threadTimeAtFirstSwitch = 0;
    bool threadTimeKnown = false;
    unsigned threadsSeen = 0;

    std::atomic<bool> accepting{false};
    std::atomic<int> inCallback{0};
    std::atomic<std::uint64_t> switchCount{0};
    // Frames of timeline the switches so far reach, from the origin.
    std::atomic<std::int64_t> timelineFrames{0};
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> latenciesChanged{false};
};

HostContext g_host;

void NoteThread(HostContext& host) {
    const DWORD id = GetCurrentThreadId();
    if (host.threadsSeen != 0 && id == host.threadId) {
        return;
    }
    ++host.threadsSeen;
    if (host.threadsSeen > 1) {
        return; // the measurement stays with the first thread
    }
    host.threadId = id;
    host.thread.Reset(OpenThread(THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
    host.threadTimeKnown =
        host.thread && ThreadTime(host.thread.Get(), host.threadTimeAtFirstSwitch);
}

void OnBufferSwitch(std::int32_t index, ASIOBool /*directProcess*/) {
    HostContext& host = g_host;
    host.inCallback.fetch_add(1, std::memory_order_acq_rel);
    if (!host.accepting.load(std::memory_order_acquire)) {
        host.inCallback.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    const std::int64_t arrival = QpcNow();
    NoteThread(host);
    const bool first = host.switchCount.load(std::memory_order_relaxed) == 0;

    SwitchRecord record;
    record.seconds = QpcSeconds(arrival - host.startQpc);
    record.index = index;
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    if (host.driver->getSamplePosition(&samples, &stamp) == ASE_OK) {
        record.positionValid = true;
        record.samplePosition =
            static_cast<std::int64_t>((std::uint64_t{samples.hi} << 32) | samples.lo);
    }
    // The host follows the driver's position, so that after a gap its
    // output stays where the driver plays it and its input where it was
    // captured; with no position it can only count.
    std::int64_t position = 0;
    if (record.positionValid) {
        position = record.samplePosition;
    } else if (!first) {
        position = host.lastPosition.load(std::memory_order_relaxed) + host.bufferSize;
    }
    record.position = position;
    if (first) {
        host.origin = position;
    }
    host.lastPosition.store(position, std::memory_order_relaxed);

    // An index other than 0 or 1 is the driver's fault; half 1 keeps the
    // host inside its buffers.
    const int half = index == 0 ? 0 : 1;
    const auto frames = static_cast<std::size_t>(host.bufferSize);
    const auto at = static_cast<std::uint64_t>(position);
    for (int b = 0; b < host.outputs; ++b) {
        void* out = host.buffers[static_cast<std::size_t>(b)].buffers[half];
        const SampleFormat& format = host.formats[static_cast<std::size_t>(b)];
        switch (host.signal) {
        case OutputSignal::Ramp:
            FillRamp(format, out, b, at, frames, host.rampBits[static_cast<std::size_t>(b)]);
            break;
        case OutputSignal::Tone:
            FillTone(host.tone, format, out, at, frames);
            break;
        case OutputSignal::Silence:
            std::memset(out, 0, frames * static_cast<std::size_t>(format.bytes));
            break;
        }
    }
    host.framesPlayed += frames;
    const std::int64_t offset = position - host.origin;
    const auto length = static_cast<std::int64_t>(frames);
    if (offset >= host.storedEnd &&
        offset + length <= static_cast<std::int64_t>(host.captureCapacity)) {
        for (std::size_t c = 0; c < host.captured.size(); ++c) {
            const std::size_t b = static_cast<std::size_t>(host.outputs) + c;
            const auto bytes = static_cast<std::size_t>(host.formats[b].bytes);
            std::memcpy(host.captured[c].data() + static_cast<std::size_t>(offset) * bytes,
                        host.buffers[b].buffers[half], frames * bytes);
        }
        host.storedEnd = offset + length;
        record.inputStored = true;
    }
    if (offset + length > host.timelineFrames.load(std::memory_order_relaxed)) {
        host.timelineFrames.store(offset + length, std::memory_order_release);
    }

    std::int64_t stalledTicks = 0;
    if (host.stallEveryFrames > 0 && offset >= host.nextStall && offset <= host.lastStall) {
        const std::int64_t before = QpcNow();
        Sleep(host.stallMs);
        stalledTicks = QpcNow() - before;
        record.stalled = true;
        ++host.stallsMade;
        while (host.nextStall <= offset) {
            host.nextStall += host.stallEveryFrames;
        }
    }
    if (host.records.size() < host.records.capacity()) {
        host.records.push_back(record);
    } else {
        ++host.recordsDropped;
    }
    // The stall is not the host's work: left in, it would hide the driver's
    // own time per period.
    host.hostQpcTicks += QpcNow() - arrival - stalledTicks;
    host.switchCount.fetch_add(1, std::memory_order_release);
    host.inCallback.fetch_sub(1, std::memory_order_acq_rel);
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, std::int32_t index, ASIOBool directProcess) {
    OnBufferSwitch(index, directProcess);
    return params;
}

void OnSampleRateDidChange(ASIOSampleRate /*rate*/) {
    g_host.resetRequested = true;
}

std::int32_t OnAsioMessage(std::int32_t selector, std::int32_t value, void* /*message*/,
                           double* /*opt*/) {
    switch (selector) {
    case kSelectorSupported:
        return value == kEngineVersion || value == kResetRequest || value == kResyncRequest ||
                       value == kLatenciesChanged || value == kSupportsTimeInfo
                   ? 1
                   : 0;
    case kEngineVersion:
        return 2;
    case kResetRequest:
        g_host.resetRequested = true;
        return 1;
    case kResyncRequest: {
        // Counted only within a run; where each came from is kept as the
        // position the host expected next, where the skipped audio begins.
        HostContext& host = g_host;
        host.inCallback.fetch_add(1, std::memory_order_acq_rel);
        if (host.accepting.load(std::memory_order_acquire)) {
            const std::uint64_t n = host.resyncs.fetch_add(1, std::memory_order_acq_rel);
            if (n < host.resyncPositions.size()) {
                host.resyncPositions[n] =
                    host.switchCount.load(std::memory_order_acquire) == 0
                        ? 0
                        : host.lastPosition.load(std::memory_order_relaxed) + host.bufferSize;
            }
        }
        host.inCallback.fetch_sub(1, std::memory_order_acq_rel);
        return 1;
    }
    case kLatenciesChanged:
        g_host.latenciesChanged = true;
        return 1;
    case kSupportsTimeInfo:
        return 0; // plain bufferSwitch keeps the host's path the driver's only one
    case kBufferSizeChange:
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacks = {OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage,
                             OnBufferSwitchTimeInfo};

bool ChannelFormat(const DriverSession& driver, bool input, int channel, SampleFormat& format,
                   std::string& name) {
    ASIOChannelInfo info{};
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    char call[48];
    std::snprintf(call, sizeof(call), "getChannelInfo(%s %d)", input ? "input" : "output", channel);
    if (!driver.Check(call, driver->getChannelInfo(&info))) {
        return false;
    }
    info.name[sizeof(info.name) - 1] = '\0';
    name = info.name;
    format = SampleFormatOf(info.type);
    if (!format.Valid()) {
        driver.Report(call, std::string("sample type ") + SampleTypeName(info.type) + " (" +
                                std::to_string(info.type) + "), which kvhost does not handle");
        return false;
    }
    return true;
}

double SchedulerTickSeconds() {
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment != 0) {
        return increment / 1e7;
    }
    return 0.015625;
}

} // namespace

bool OpenAndCountChannels(DriverSession& driver, const std::string& name, double rate,
                          std::int32_t& inputs, std::int32_t& outputs) {
    if (!driver.Open(name)) {
        return false;
    }
    if (rate > 0) {
        // A DSD rate needs the DSD format first, as a host asks for it.
        ASIOIoFormat format{};
        format.FormatType = rate >= 2822400.0 ? kASIODSDFormat : kASIOPCMFormat;
        if (format.FormatType == kASIODSDFormat &&
            !driver.Check("future(kAsioSetIoFormat)", driver->future(kAsioSetIoFormat, &format))) {
            return false;
        }
        if (!driver.Check("setSampleRate()", driver->setSampleRate(rate))) {
            return false;
        }
    }
    return driver.Check("getChannels()", driver->getChannels(&inputs, &outputs));
}

bool RunStream(const DriverSession& driver, const StreamPlan& plan, StreamResult& result) {
    HostContext& host = g_host;
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (!driver.Check("getBufferSize()",
                      driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity))) {
        return false;
    }
    if (preferred <= 0) {
        driver.Report("getBufferSize()", "preferred size " + std::to_string(preferred));
        return false;
    }
    ASIOSampleRate rate = 0;
    if (!driver.Check("getSampleRate()", driver->getSampleRate(&rate))) {
        return false;
    }
    if (!(rate > 0)) {
        driver.Report("getSampleRate()", "rate " + std::to_string(rate));
        return false;
    }
    result.bufferSize = preferred;
    result.sampleRate = rate;

    host.buffers.clear();
    host.formats.clear();
    for (int io = 0; io < 2; ++io) {
        const bool input = io == 1;
        const int count = input ? plan.inputs : plan.outputs;
        for (int c = 0; c < count; ++c) {
            SampleFormat format;
            std::string name;
            if (!ChannelFormat(driver, input, c, format, name)) {
                return false;
            }
            (input ? result.inputFormats : result.outputFormats).push_back(format);
            (input ? result.inputNames : result.outputNames).push_back(name);
            ASIOBufferInfo info{};
            info.isInput = input ? ASIOTrue : ASIOFalse;
            info.channelNum = c;
            host.buffers.push_back(info);
            host.formats.push_back(format);
        }
    }

    // A device side that keeps fewer bits than the host's samples (a float
    // mix keeps 24) would round a wider ramp: it is made as wide as what
    // arrives whole.
    KorvanStreamMode mode = {};
    const int deviceBits =
        driver->future(kKorvanGetStreamMode, &mode) == ASE_SUCCESS ? mode.deviceBits : 0;
    result.rampBits.clear();
    for (int c = 0; c < plan.outputs; ++c) {
        int bits = result.outputFormats[static_cast<std::size_t>(c)].bits;
        if (deviceBits > 0 && deviceBits < bits) {
            bits = deviceBits;
        }
        if (plan.paired && c < plan.inputs) {
            const int in = result.inputFormats[static_cast<std::size_t>(c)].bits;
            bits = in < bits ? in : bits;
        }
        result.rampBits.push_back(bits);
    }
    host.rampBits = result.rampBits;

    // Sized before the driver may call back: the callback never allocates.
    const auto periods = static_cast<std::uint64_t>(plan.seconds * rate / preferred + 1.0);
    host.driver = driver.Get();
    host.bufferSize = preferred;
    host.outputs = plan.outputs;
    host.signal = plan.signal;
    host.tone = Tone{plan.toneFrequency, rate, 0.1};
    host.framesPlayed = 0;
    // The run ends on the timeline, so its halves fit; one that a late jump
    // puts beyond is not kept.
    host.captureCapacity = static_cast<std::size_t>((periods + 8) * preferred);
    host.captured.assign(static_cast<std::size_t>(plan.inputs), {});
    for (int c = 0; c < plan.inputs; ++c) {
        host.captured[static_cast<std::size_t>(c)].resize(
            host.captureCapacity *
            static_cast<std::size_t>(
                host.formats[static_cast<std::size_t>(plan.outputs + c)].bytes));
    }
    host.storedEnd = 0;
    host.origin = 0;
    host.lastPosition = 0;
    host.timelineFrames = 0;
    host.records.clear();
    host.records.reserve(static_cast<std::size_t>(periods * 2 + 64));
    host.recordsDropped = 0;
    host.hostQpcTicks = 0;
    host.threadsSeen = 0;
    host.threadTimeKnown = false;
    host.thread.Reset();
    host.switchCount = 0;
    host.resetRequested = false;
    host.latenciesChanged = false;
    host.resyncPositions.assign(1024, 0);
    host.resyncs = 0;
    host.stallEveryFrames = 0;
    host.stallsMade = 0;

    // Running before the driver makes its buffers and until they are gone,
    // so that every step of a run meets the loaded machine.
    const BusyLoad load(plan.loadThreads);
    result.loadThreads = load.Running();
    if (!driver.Check("createBuffers()",
                      driver->createBuffers(host.buffers.data(),
                                            static_cast<std::int32_t>(host.buffers.size()),
                                            preferred, &g_callbacks))) {
        return false;
    }
    for (const ASIOBufferInfo& info : host.buffers) {
        if (!info.buffers[0] || !info.buffers[1]) {
            driver.Report("createBuffers()", "a null buffer for " +
                                                 std::string(info.isInput ? "input " : "output ") +
                                                 std::to_string(info.channelNum));
            driver->disposeBuffers();
            return false;
        }
    }
    // Latencies are only meaningful once the buffers exist.
    result.latenciesKnown =
        driver->getLatencies(&result.inputLatency, &result.outputLatency) == ASE_OK;

    // Whole periods, at least the time asked for.
    const auto wanted = static_cast<std::uint64_t>(std::ceil(plan.seconds * rate / preferred));
    const auto wantedFrames = static_cast<std::int64_t>(wanted) * preferred;
    const double period = preferred / rate;
    double stallSeconds = 0;
    if (plan.stallEverySeconds > 0 && plan.stallPeriods > 0) {
        host.stallEveryFrames =
            std::max<std::int64_t>(1, std::llround(plan.stallEverySeconds * rate));
        host.nextStall = host.stallEveryFrames;
        // Room after the last stall for its gap to come round the loop and
        // for the ramp to be whole again after it.
        const std::int64_t roundTrip =
            (result.latenciesKnown ? std::int64_t{result.inputLatency} + result.outputLatency : 0) +
            plan.loopDelay + 8 * std::int64_t{preferred};
        host.lastStall = wantedFrames - roundTrip;
        stallSeconds = plan.stallPeriods * period;
        host.stallMs = static_cast<DWORD>(std::ceil(stallSeconds * 1000.0));
    }

    host.startQpc = QpcNow();
    host.accepting.store(true, std::memory_order_release);
    if (!driver.Check("start()", driver->start())) {
        host.accepting = false;
        driver->disposeBuffers();
        return false;
    }

    // The run ends on the timeline the switches reach, so that a device
    // running faster or slower than the wall clock still gives the asked
    // length of audio, and periods the driver skipped count as audio gone
    // by; a driver that does not advance its position ends on the switches
    // it made. The wall clock only ends a run that has stalled or crawls.
    const double stallLimit = std::max(period * 10, 2.0) + stallSeconds;
    const double wallLimit = plan.seconds * 2 + 5;
    double lastProgress = 0;
    double lastChange = 0;
    std::uint64_t lastCount = 0;
    bool stalled = false;
    for (;;) {
        Sleep(20);
        const double now = QpcSeconds(QpcNow() - host.startQpc);
        const std::uint64_t count = host.switchCount.load(std::memory_order_acquire);
        const std::int64_t reached = host.timelineFrames.load(std::memory_order_acquire);
        if (count != lastCount) {
            lastCount = count;
            lastChange = now;
        }
        if (count >= wanted || reached >= wantedFrames || now > wallLimit) {
            break;
        }
        if (now - lastChange > stallLimit) {
            stalled = true;
            break;
        }
        if (now - lastProgress >= 1.0) {
            lastProgress = now;
            std::fprintf(stderr, "kvhost: %s %.1f s of %.1f s (%llu buffer switches)\n",
                         plan.activity, static_cast<double>(reached) / rate, plan.seconds,
                         static_cast<unsigned long long>(count));
        }
    }

    // The thread's time is read while it still runs: after it ends, what it
    // spent tearing down would count as period work.
    ThreadCpu& cpu = result.cpu;
    cpu.switches = host.switchCount.load(std::memory_order_acquire);
    cpu.hostSeconds = QpcSeconds(host.hostQpcTicks);
    std::uint64_t threadNow = 0;
    cpu.measured =
        host.threadTimeKnown && ThreadTime(host.thread.Get(), threadNow) && cpu.switches > 0;
    if (cpu.measured) {
        cpu.threadSeconds = static_cast<double>(threadNow - host.threadTimeAtFirstSwitch) / 1e7;
    }
    cpu.tickSeconds = SchedulerTickSeconds();
    result.wallSeconds = QpcSeconds(QpcNow() - host.startQpc);

    // A driver that measured its latencies while streaming says so: what it
    // reports from then on is what a host compensates with.
    if (host.latenciesChanged.load()) {
        result.firstInputLatency = result.inputLatency;
        result.firstOutputLatency = result.outputLatency;
        result.latenciesKnown =
            driver->getLatencies(&result.inputLatency, &result.outputLatency) == ASE_OK;
    }
    const ASIOError stopped = driver->stop();
    const ASIOError disposed = driver->disposeBuffers();
    host.accepting.store(false, std::memory_order_release);
    // A driver whose thread outlived disposeBuffers may still be inside a
    // callback; its results are read only once it has left.
    for (int waited = 0; host.inCallback.load(std::memory_order_acquire) != 0 && waited < 2000;
         ++waited) {
        Sleep(1);
    }
    if (host.inCallback.load(std::memory_order_acquire) != 0) {
        // Still writing what would be read: leave it, and say why.
        driver.Say("a bufferSwitch was still running 2 s after disposeBuffers(): the driver's "
                   "thread outlived its buffers; no results are read");
        return false;
    }
    cpu.threadsSeen = host.threadsSeen;
    result.threadEndedAfterDispose =
        !host.thread || WaitForSingleObject(host.thread.Get(), 0) == WAIT_OBJECT_0;
    result.framesPlayed = host.framesPlayed;
    result.captured = std::move(host.captured);
    host.captured.clear();
    result.capturedFrames = static_cast<std::size_t>(host.storedEnd);
    result.timelineOrigin = host.origin;
    result.switches = host.records;
    result.switchesBeyondRecord = host.recordsDropped;
    result.resyncRequests = host.resyncs.load(std::memory_order_acquire);
    result.resyncPositions.assign(host.resyncPositions.begin(),
                                  host.resyncPositions.begin() +
                                      static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                          result.resyncRequests, host.resyncPositions.size())));
    result.stallsMade = host.stallsMade;
    result.resetRequested = host.resetRequested;
    result.latenciesChanged = host.latenciesChanged;

    if (stalled) {
        char text[160];
        if (lastCount == 0) {
            std::snprintf(text, sizeof(text),
                          "start() returned ASE_OK, but no bufferSwitch came within %.1f s: "
                          "the driver is not streaming",
                          stallLimit);
        } else {
            std::snprintf(text, sizeof(text),
                          "bufferSwitch stopped after %llu calls (none for %.1f s): the driver "
                          "stopped streaming",
                          static_cast<unsigned long long>(lastCount), stallLimit);
        }
        driver.Say(text);
        return false;
    }
    return driver.Check("stop()", stopped) && driver.Check("disposeBuffers()", disposed);
}
