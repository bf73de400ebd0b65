#pragma once

#include "driver/asio.h"
#include "tools/kvhost/sample_format.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kv::test {

enum class HostCallback : std::uint8_t {
    BufferSwitch,
    SampleRateDidChange,
    AsioMessage,
    BufferSwitchTimeInfo,
};

// One callback as the host received it. For bufferSwitch `a` is the half and
// `b` directProcess; for asioMessage `a` is the selector, `b` the value and
// `answer` what the host returned; sampleRateDidChange carries `rate`.
struct CallbackRecord {
    HostCallback kind = HostCallback::BufferSwitch;
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t answer = 0;
    double rate = 0.0;
    DWORD thread = 0;
    std::chrono::steady_clock::time_point time;
};

// A host as the driver meets it: ASIO's plain C callbacks (the platform's
// default convention, no context argument), a record of every call with its
// time and thread, asioMessage answers set per selector, hooks run inside
// the callbacks, and kvhost's ramp written into the output halves and checked
// on the input halves.
//
// The callbacks carry no context, so they reach the one host that is active
// in the process: constructing a second while one lives aborts the program.
// A callback with no host alive (a driver calling after its host went) is
// only counted, in StrayCallbacks.
class ScriptedHost {
public:
    // Records kept; later calls are still counted and answered.
    static constexpr std::size_t kRecordCapacity = 1u << 16;

    // `usualAnswers` false: a host that supports no asioMessage selector.
    explicit ScriptedHost(bool usualAnswers = true);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // What to hand createBuffers; stays valid for the host's life.
    ASIOCallbacks* Callbacks() { return &m_callbacks; }

    // asioMessage's answers. kAsioSelectorSupported answers 1 for a selector
    // set supported; the selector itself then answers `answer`, and a selector
    // not supported answers 0. By default resync requests, latency changes
    // and reset requests are supported, buffer size changes not.
    void Supports(std::int32_t selector, bool supported, std::int32_t answer = 1);

    // Run inside bufferSwitch after the halves are written and read, inside
    // asioMessage before it answers, and inside sampleRateDidChange; set
    // before streaming starts.
    std::function<void(std::int32_t half)> onSwitch;
    std::function<void(std::int32_t selector, std::int32_t value)> onMessage;
    std::function<void(double rate)> onRateChange;

    // The buffers createBuffers filled in; `driver` tells their sample types.
    // From here on every switch writes the ramp (`rampBits` wide, 0 for the
    // type's width) into the outputs and, with `checkInputs`, checks that
    // each input channel carries an unbroken ramp once its leading silence
    // ends. A DSD half, one bit per sample, has no samples to ramp: its bytes
    // carry the ramp as 32-bit little-endian words, one ramp frame a word.
    // Call before start.
    void UseBuffers(IASIO& driver, const ASIOBufferInfo* infos, int count, std::int32_t frames,
                    bool checkInputs = false, int rampBits = 0);
    // Forgets the buffers and what the ramp reached, for another set.
    void ForgetBuffers();
    // From here on every switch also keeps what each input half held, as
    // read (the type's bits, low-aligned), up to `frames` per channel; later
    // frames are dropped, so that the streaming thread never allocates. Call
    // after UseBuffers, before start.
    void CaptureInputs(std::size_t frames);
    // What input channel `channel` carried, half after half; read once
    // streaming has ended.
    const std::vector<std::uint32_t>& Captured(int channel) const;

    // From here on every switch first asks the driver's sample position and
    // keeps it, for up to `switches` switches. With `rampAtPosition` the
    // host follows the position: each half carries the ramp frames at the
    // positions it is played at, so the ramp jumps where the position does,
    // instead of going on from the last frame written. Call after
    // UseBuffers, before start.
    void KeepPositions(std::size_t switches, bool rampAtPosition = false);
    // The position of every switch since, in frames; -1 where the driver
    // did not answer one. Read once streaming has ended.
    const std::vector<std::int64_t>& Positions() const { return m_positions; }
    // The system time the driver gave with each of those positions (0 where
    // it did not answer), and the half each switch was for.
    const std::vector<std::int64_t>& Stamps() const { return m_stamps; }
    const std::vector<std::int32_t>& Halves() const { return m_halves; }

    // From here on a switch at sample position zero begins a new run: the
    // ramp starts again from its first frame, what KeepPositions and
    // CaptureInputs kept so far is dropped, and `onRestart` runs, before
    // the switch writes and reads its halves. Call after KeepPositions,
    // before start.
    void RestartAtPositionZero();
    std::function<void()> onRestart;

    // From here on the outputs carry the wide ramp (wide_ramp.h), whose
    // every bit changes from frame to frame, instead of kvhost's; what the
    // input check expects stays kvhost's. Call after UseBuffers.
    void UseWideRamp();

    // True from a callback's entry into bufferSwitch until it returns.
    bool InSwitch() const { return m_inSwitch.load(); }

    int Switches() const { return m_switches.load(); }
    int Messages(std::int32_t selector) const;
    int Count(HostCallback kind) const;
    // The records so far, in the order they were taken.
    std::vector<CallbackRecord> Records() const;
    std::vector<CallbackRecord> Records(HostCallback kind) const;

    // Ramp frames written per output channel.
    std::uint64_t FramesWritten() const { return m_framesWritten.load(); }
    // Input samples found on the ramp after each channel's silence, and the
    // places where a channel left it (each one a lost, repeated or altered
    // frame), over all input channels.
    std::uint64_t InputFramesOnRamp() const { return m_inputOnRamp.load(); }
    int InputRampBreaks() const { return m_inputBreaks.load(); }

    static int StrayCallbacks();

private:
    struct Slot {
        std::atomic<bool> ready{false};
        CallbackRecord record;
    };
    struct Channel {
        ASIOBufferInfo info{};
        SampleFormat format;
        // Ramp values per half: its frames, or its words for DSD.
        std::int32_t units = 0;
        // Outputs: the ramp frame written next.
        std::uint64_t next = 0;
        // Inputs: the ramp frame expected next; -1 while still silent.
        std::int64_t expected = -1;
        // Inputs under CaptureInputs: every frame read, reserved up front.
        std::vector<std::uint32_t> captured;
    };
    struct Answer {
        bool supported = false;
        std::int32_t answer = 0;
    };

    static void OnBufferSwitch(std::int32_t half, ASIOBool directProcess);
    static void OnSampleRateDidChange(ASIOSampleRate rate);
    static std::int32_t OnAsioMessage(std::int32_t selector, std::int32_t value, void* message,
                                      double* opt);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, std::int32_t half,
                                            ASIOBool directProcess);

    void Record(const CallbackRecord& record);
    void Switch(std::int32_t half, ASIOBool directProcess);
    std::int32_t Message(std::int32_t selector, std::int32_t value);
    void CheckInput(Channel& channel, const void* half);
    void Keep(Channel& channel, const void* half);
    void Restart();

    static constexpr int kSelectors = 8;
    static constexpr int kKinds = 4;

    ASIOCallbacks m_callbacks;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<std::size_t> m_nextSlot{0};
    std::atomic<int> m_switches{0};
    std::atomic<bool> m_inSwitch{false};
    std::atomic<int> m_kinds[kKinds] = {};
    std::atomic<int> m_messages[kSelectors] = {};
    std::atomic<Answer> m_answers[kSelectors];

    IASIO* m_driver = nullptr;
    std::vector<Channel> m_channels;
    bool m_keepPositions = false;
    bool m_rampAtPosition = false;
    bool m_restartAtZero = false;
    bool m_wideRamp = false;
    std::vector<std::int64_t> m_positions;
    std::vector<std::int64_t> m_stamps;
    std::vector<std::int32_t> m_halves;
    std::int32_t m_frames = 0;
    bool m_checkInputs = false;
    bool m_capture = false;
    int m_rampBits = 0;
    std::atomic<std::uint64_t> m_framesWritten{0};
    std::atomic<std::uint64_t> m_inputOnRamp{0};
    std::atomic<int> m_inputBreaks{0};
};

} // namespace kv::test
