#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <mmreg.h>

#include <atomic>
#include <cstdint>
#include <vector>
#include <memory>

#include "com/unknown.h"
#include "platform/com_ptr.h"
#include "platform/critical_section.h"
#include "engine/drift_resampler.h"
#include "engine/period_routine.h"
#include "platform/unique_handle.h"
#include "platform/device_system.h"
#include "platform/win32_device_system.h"
#include "driver/asio.h"
#include "driver/capture_fifo.h"
#include "driver/codec_access.h"
#include "driver/endpoint_watch.h"
#include "driver/host_policy.h"
#include "driver/prepared_state.h"
#include "driver/running_state.h"
#include "driver/rate_plan.h"
#include "driver/sample_position.h"
#include "driver/session.h"
#include "panel/control_panel.h"
#include "wasapi/endpoint_probe.h"
#include "wasapi/endpoint_source.h"

// The platform pieces a driver object reaches through, so that tests can
// replace what has nothing behind it on a build machine.
struct DriverSeams {
    kv::wasapi::IEndpointSource* endpoints;
    // The maker's kernel drivers: device enumeration, registry and device I/O.
    kv::IDeviceSystem* devices = &kv::Win32DeviceSystem();

    static DriverSeams System() {
        return DriverSeams{&kv::wasapi::SystemEndpointSource(), &kv::Win32DeviceSystem()};
    }
};

// How a trial stream on a codec ended: no trial client opened, or the codec
// reports another format than the stream's, or that very format.
enum class CodecTrial { NoClient, NoMatch, Match };

class CDeviceIO;
class StreamWait;

constexpr std::size_t kDriverCapsBytes = 536;
// The duration floor (100-ns units) each direction's first stream is opened
// with, before the other direction has one of its own.
constexpr REFERENCE_TIME kInitialMinTime = 20000;
// What a driver without streams offers the host to create buffers with.
constexpr DWORD kStreamlessBufferSize = 1024;

// The one object behind the driver's IASIO interface.
class KorvanASIO2 : public IASIO, public CUnknown {
public:
    explicit KorvanASIO2(IUnknown* outer, const DriverSeams& seams = DriverSeams::System());
    ~KorvanASIO2() override;
    KorvanASIO2(const KorvanASIO2&) = delete;
    KorvanASIO2& operator=(const KorvanASIO2&) = delete;

    // The class table's creation function.
    static INonDelegatingUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

    // IUnknown, forwarded to the controlling IUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IASIO.
    ASIOBool KV_ASIO_CALL init(void* sysHandle) override;
    void KV_ASIO_CALL getDriverName(char* name) override;
    std::int32_t KV_ASIO_CALL getDriverVersion() override;
    void KV_ASIO_CALL getErrorMessage(char* string) override;
    ASIOError KV_ASIO_CALL start() override;
    ASIOError KV_ASIO_CALL stop() override;
    ASIOError KV_ASIO_CALL getChannels(std::int32_t* numInputChannels,
                                       std::int32_t* numOutputChannels) override;
    ASIOError KV_ASIO_CALL getLatencies(std::int32_t* inputLatency,
                                        std::int32_t* outputLatency) override;
    ASIOError KV_ASIO_CALL getBufferSize(std::int32_t* minSize, std::int32_t* maxSize,
                                         std::int32_t* preferredSize,
                                         std::int32_t* granularity) override;
    ASIOError KV_ASIO_CALL canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError KV_ASIO_CALL getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError KV_ASIO_CALL setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError KV_ASIO_CALL getClockSources(ASIOClockSource* clocks,
                                           std::int32_t* numSources) override;
    ASIOError KV_ASIO_CALL setClockSource(std::int32_t reference) override;
    ASIOError KV_ASIO_CALL getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError KV_ASIO_CALL getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError KV_ASIO_CALL createBuffers(ASIOBufferInfo* bufferInfos, std::int32_t numChannels,
                                         std::int32_t bufferSize,
                                         ASIOCallbacks* callbacks) override;
    ASIOError KV_ASIO_CALL disposeBuffers() override;
    ASIOError KV_ASIO_CALL controlPanel() override;
    ASIOError KV_ASIO_CALL future(std::int32_t selector, void* opt) override;
    ASIOError KV_ASIO_CALL outputReady() override;

    // Writes m_nSampleRate to the per-user "m_nSampleRate".
    void SaveSampleRate();

    // The codec search of a rate switch, open to tests like the copies below.
    // A fresh exclusive client on `device`, initialised timer-driven in
    // `format`; none when the device refuses it. Changes no stream field.
    kv::ComPtr<IAudioClient> getAudioClient(IMMDevice* device, const WAVEFORMATEXTENSIBLE& format);
    // Whether the codec at `index` plays what a trial stream of `rate` and
    // `bits` programs.
    CodecTrial TestCodecFormat(IMMDevice* device, std::uint32_t index, std::uint32_t rate,
                               std::uint32_t bits);
    // Finds the codec behind the render endpoint and sends it the mode of
    // `rate`; 0 when the switch must not go ahead.
    int SetFormatToDriver(DWORD rate);
    // 1 when the endpoint's friendly name names a supported device.
    int IsKorvanDevice(IMMDevice* device);

    // The per-period copies between the host's halves and the device.
    // Streaming thread only (and tests that stand in for it).
    // One device buffer from the host's output half `half`; the device's
    // answer (a refused buffer leaves the half to be written again).
    HRESULT LoadRenderData(IAudioRenderClient* render, std::int32_t half);
    // One device buffer of silence.
    HRESULT LoadRenderSilence(IAudioRenderClient* render);
    // An empty capture timeline for a capture stream about to start; false
    // when there is no room for it.
    bool StartCaptureTimeline();
    // Every capture packet that is ready, into the capture timeline; the
    // device's answer when it failed otherwise than by having none. Every
    // packet is also placed on the period routine's timeline.
    HRESULT DrainCapture(IAudioCaptureClient* capture, kv::engine::PeriodRoutine& routine);
    // The host's input half `half` from the capture timeline, from capture
    // frame `firstFrame` on.
    CaptureFifo::ReadResult FillInputHalf(std::int32_t half, std::int64_t firstFrame);
    void FillInputSilence(std::int32_t half);
    // The input half through the drift resampler, as the plan says; tells
    // the routine what it consumed and what was missing.
    void FillInputResampled(std::int32_t half, const kv::engine::InputPlan& plan,
                            kv::engine::PeriodRoutine& routine);
    // Makes the resampler and its scratch for the streams as they are (host
    // thread); false when drift cannot be resampled.
    bool PrepareDriftResampler();
    // Chooses both directions' copy kernels for the streams and buffers as
    // they are (host thread, before the streaming thread starts).
    void ChooseTransferKernels();

    // What construction and init found, for diagnostics and tests.
    struct State {
        bool initialized;
        HostFlags hostFlags;
        DWORD sampleRate;
        DWORD bufferSize;
        UINT32 outputBufferFrames;
        UINT32 inputBufferFrames;
        bool hasOutputStream;
        bool hasInputStream;
        bool comInitialized;
        int driverCapsDsd;
        CheckSupportFormat checkSupportFormat;
        int output16Bit;
        int output24Bit;
        std::int32_t inputStreamChannels;
        DWORD supportedSampleRate[16];
        WAVEFORMATEXTENSIBLE outputFormat;
        WAVEFORMATEXTENSIBLE inputFormat;
        REFERENCE_TIME outputMinTime;
        REFERENCE_TIME inputMinTime;
        DWORD preferredMs;
        std::int32_t codecDevCount;
        // Since the last start: gaps in the audio, device buffers refused.
        std::uint32_t gaps;
        std::uint32_t refusedWrites;
        // Endpoint notifications registered; an endpoint in use gone.
        bool watchingEndpoints;
        bool endpointLost;
        // The streams are shared with other programs, at the mix format.
        bool sharedMode;
    };
    State Snapshot() const;

private:
    // The constructor's and init's steps that belong to other subsystems.
    void ConnectMakerFilters();
    void OpenStreams();
    void ReturnCodecToPcm();

    static bool IsWindows8OrLater();
    // The offload bit of the maker's capability record.
    int CapsOffloadBit() const;

    // The host sample type of a stream of `validBits`, or DSD bytes.
    ASIOSampleType GetSampleType(int validBits) const;
    // Starts the streaming thread. `continueTimeline`: the host's sample
    // position and halves go on from where the last thread left them.
    ASIOError StartStreaming(bool continueTimeline);
    // Whether the caller is the streaming thread (inside bufferSwitch).
    bool OnStreamingThread() const;
    // DSD can be selected and played: the device reports it, the render
    // endpoint found at init is the maker's, and no mix stands between.
    bool DsdAvailable() const;
    // What the host's buffers were made for, against what the streams are.
    struct HostView {
        DWORD bufferSize;
        ASIOSampleType output;
        ASIOSampleType input;
        bool dsd;
        bool operator==(const HostView& other) const {
            return bufferSize == other.bufferSize && output == other.output &&
                   input == other.input && dsd == other.dsd;
        }
    };
    HostView CurrentHostView() const;
    // The size getBufferSize offers and createBuffers takes: the streams'
    // size, or kStreamlessBufferSize without streams.
    DWORD HostBufferSize() const;
    // The streams' size in host samples (0 without streams), and the latency
    // getLatencies answers for a direction without a stream: `latency`, or
    // the stored preference's when that is 0.
    void SetBufferSize(DWORD size, DWORD latency);
    DWORD PreferenceLatency() const;
    bool HostBuffersFitStreams() const;
    // Under the host-call lock: the message getErrorMessage answers next.
    void SetErrorMessage(const char* text);
    // kAsioResetRequest, to a host that said it takes it.
    void AskHostToReset();
    // The host's callbacks while it has buffers, else none.
    ASIOCallbacks* HostCallbacks() const {
        return m_pPrepared ? m_pPrepared->Callbacks() : nullptr;
    }

    // Serialises the host's calls that change or read the streams and the
    // buffers. Taken for a call's whole length, also while it waits for the
    // streaming thread (driver/host_call_lock.cpp). A host calling back from
    // that thread waits for it only while its holder is not waiting for the
    // thread; when it is, the call goes on without it, since the holder then
    // reads nothing until the thread has ended or answered. The reset thread
    // is never waited for under it. Queries take it too; getSamplePosition,
    // which hosts call inside every switch, does not.
    class HostCallLock {
    public:
        explicit HostCallLock(KorvanASIO2& driver);
        ~HostCallLock();
        HostCallLock(const HostCallLock&) = delete;
        HostCallLock& operator=(const HostCallLock&) = delete;

    private:
        KorvanASIO2& m_driver;
        bool m_held = false;
    };
    // Marks a wait of a lock holder for the streaming thread.
    class ThreadWait {
    public:
        explicit ThreadWait(KorvanASIO2& driver) : m_driver(driver) {
            m_driver.m_nThreadWaits.fetch_add(1);
        }
        ~ThreadWait() { m_driver.m_nThreadWaits.fetch_sub(1); }
        ThreadWait(const ThreadWait&) = delete;
        ThreadWait& operator=(const ThreadWait&) = delete;

    private:
        KorvanASIO2& m_driver;
    };
    // createBuffers' checks of the host's request, run again once the
    // previous buffers are gone; ASE_OK with the counts and channel masks.
    ASIOError CheckBufferRequest(const ASIOBufferInfo* bufferInfos, std::int32_t numChannels,
                                 std::int32_t bufferSize, const ASIOCallbacks* callbacks,
                                 std::int32_t& outputs, std::int32_t& inputs,
                                 std::uint32_t& outputMask, std::uint32_t& inputMask) const;
    // Whether a streaming thread is to go on (start made it and no stop
    // came since).
    bool Streaming() const { return m_pRunning && m_pRunning->Started(); }
    // Clears the started flag and wakes the thread; true when it was set.
    // The callers wait for the thread themselves, each with its own bound.
    bool RequestStop();
    // Waits at most 5000 ms for the last streaming thread to end.
    void WaitForStreamingThread();
    // Waits for the last streaming thread and ends its running state once
    // the thread has ended; false while it still runs.
    bool JoinStreamingThread(DWORD timeoutMs);
    bool StreamingThreadRunning() const;
    // The last reference is gone: shut the streams down, and free the object
    // only if no streaming thread can still be using it.
    void FinalRelease() override;

    static DWORD WINAPI PlayThreadProc(LPVOID parameter);
    DWORD RunStreamingThread(RunningState& running);
    // The streaming thread tells a waiting start whether the streams run.
    void AnswerStart(bool running) { m_pRunning->AnswerStart(running); }
    // Stops and resets the clients the thread ran, as it ends.
    void StopClients(bool render, bool capture);
    // What getLatencies reports, in host samples: from the streams when they
    // exist, else from the preference.
    void DataPathLatencies(std::int32_t& input, std::int32_t& output);
    // How far behind a switch's position its input half is cut out of the
    // capture timeline at most, in capture frames: what the FIFO must hold.
    std::int64_t CaptureLeadFrames(bool withRender);
    // Every mode's periods, exclusive and shared, through the engine's
    // period routine (driver/engine_periods.cpp); returns once streaming
    // ended.
    class EngineIo;
    void RunEnginePeriods(ASIOCallbacks* callbacks, IAudioRenderClient* render,
                          IAudioCaptureClient* capture, StreamWait& wait, bool hostTakesResync);
    kv::engine::RoutineConfig EngineConfig(bool render, bool capture) const;
    // Starts capture's clock first: render starts once capture's first packet
    // is whole and the margin has passed.
    void StartRenderAfterCapture(EngineIo& io, kv::engine::PeriodRoutine& routine,
                                 StreamWait& wait);
    // The buffers written before the streams start: the first primed half,
    // and for a paced engine the second and as many more as it holds (the
    // host filling those as at any switch). False when the host stopped.
    bool Preroll(EngineIo& io, kv::engine::PeriodRoutine& routine, IAudioRenderClient* render,
                 std::uint32_t periods, const kv::engine::HostSwitch& first,
                 const kv::engine::HostSwitch& second);
    // How long before a switch its input half must have been sampled.
    std::uint32_t CaptureMarginFrames() const;
    // The round trip getLatencies reports, in capture frames; and the one a
    // running thread measured, published for getLatencies.
    std::int64_t ReportedRoundTripFrames();
    void PublishMeasuredLatency(std::int64_t frames);
    // Capture frames in the host's samples.
    std::int32_t HostSamples(std::int64_t captureFrames) const;

    // Endpoint probing and exclusive stream creation.
    // ms_dwPreferred from the stored "PreferredSize"; `whenZero` when it is
    // missing or 0 (each caller has its own default).
    void ReloadPreferredMs(DWORD whenZero);
    void CheckSupportedSampleRate();
    void CreateOutput(DWORD rate, DWORD bits, DWORD mode, DWORD channels);
    void CreateInput(DWORD rate);

    // The stored "SafetyOffset": output periods added for machines that wake
    // late, 0 or 1; anything else is 0, logged (driver/safety_offset.cpp).
    DWORD SafetyOffsetSetting() const;

    // Shared mode (driver/shared_mode.cpp).
    // The stored "SharedMode" choice, logged; anything unknown is the default.
    DWORD SharedModeSetting() const;
    // Replaces whatever exclusive streams there are with shared ones at the
    // mix format; false (and no streams) when no shared stream opens.
    bool OpenSharedStreams();
    // getLatencies in shared mode: the halves the host is ahead plus what
    // the engine reports for itself.
    void ExclusiveLatencies(std::int32_t& input, std::int32_t& output);
    void SharedLatencies(std::int32_t& input, std::int32_t& output);
    // setSampleRate in shared mode: only the mix rate runs.
    ASIOError SharedSampleRate(ASIOSampleRate sampleRate);

    // Rate switching (driver/reconfiguration.cpp).
    // Stops a streaming thread and waits for it, bounded; false when it is
    // still running. `wasRunning`: the host had started streaming.
    bool PauseStreaming(bool& wasRunning);
    // Starts again what PauseStreaming stopped, the host's timeline going on
    // where it was; false when that failed.
    bool ResumeStreaming(bool wasRunning);
    // After a switch: resumes when the host's buffers still fit the streams,
    // else leaves streaming stopped; asks the host to reset when it cannot go
    // on as it was. Nothing of the object is touched after that request.
    ASIOError ResumeAfterSwitch(bool wasRunning);
    // A refused switch: the stored request goes back to the current rate.
    ASIOError RefuseSwitch();
    // Both streams at `rate`, and the buffer size that follows; false when
    // no render stream could be opened.
    bool RebuildStreams(DWORD rate);
    // The render stream again at the current rate, after the codec search
    // took it away for a switch that did not happen.
    void RestoreRenderStream();
    void DisconnectMakerFilters();

    // Endpoint changes (driver/device_changes.cpp). Everything of the old
    // endpoints goes, for an init that opens the new ones; false while a
    // streaming thread still runs.
    bool CloseStaleStreams();
    // The reset messenger of the prepared state, for the host's buffers'
    // lifetime.
    void StartResetRequests();
    // True (with the error message set and the reset asked once more) when
    // an endpoint in use is gone.
    bool RefuseStartForLostEndpoint();

    DriverSeams m_seams;
    kv::CriticalSection m_hostCalls;
    // Holders of m_hostCalls waiting for the streaming thread now.
    std::atomic<int> m_nThreadWaits{0};
    // Released by the host from inside a switch: the streaming thread frees
    // the object once it has left the host for good.
    std::atomic<bool> m_bDeleteWhenThreadEnds{false};

    // Host contract state.
    bool m_bInitialized = false;
    HWND m_sysHandle = nullptr;
    HostPolicy m_hostPolicy;
    // The host chose DSD samples (kAsioSetIoFormat), PCM otherwise.
    bool m_bDSDMode = false;
    // What getErrorMessage answers, set by host calls under the host-call
    // lock (SetErrorMessage). The streaming thread takes no lock: it leaves
    // a text of static storage in m_pThreadError, taken over by the next
    // getErrorMessage.
    char m_ErrorMessage[128] = {};
    std::atomic<const char*> m_pThreadError{nullptr};
    DWORD m_nSampleRate = 48000;
    DWORD m_bufferSize = 96;
    DWORD m_Latency = 0;
    std::int32_t m_nOutputChannels = 2;
    std::int32_t m_nInputChannels = 2;
    std::int32_t m_nDeviceOutputChannels = 2;
    std::int32_t m_nDeviceInputChannels = 2;
    // The host's double buffers: two halves of 32 channel slots each.
    std::vector<std::uint8_t> m_OutputBuffers[2][32];
    std::vector<std::uint8_t> m_InputBuffers[2][32];
    // What each half holds, fixed when the buffers were made: the copies are
    // bounded by it whatever the streams became since.
    std::uint32_t m_OutputHalfBytes = 0;
    std::uint32_t m_InputHalfBytes = 0;
    bool m_bOutputHalvesDsd = false;
    HostView m_BuffersView = {};
    // What createBuffers made, until disposeBuffers: the host's callbacks,
    // its channels and the reset thread.
    std::unique_ptr<PreparedState> m_pPrepared;
    // Whether there is one, for getSamplePosition, which takes no lock.
    std::atomic<bool> m_bPrepared{false};
    // Where the running thread's timeline starts for the host: its first
    // slot and the half handed first; and where a resumed one would go on,
    // kept by the thread at every switch.
    std::uint64_t m_nNextHostSlot = 0;
    std::int32_t m_nNextHostHalf = 0;
    std::uint64_t m_nResumeSlot = 0;
    std::int32_t m_nResumeHalf = 0;
    // What start made, until stop has joined its thread; a thread that
    // outlived the bound keeps it until a later call joins it.
    std::unique_ptr<RunningState> m_pRunning;
    // The streaming thread's id, for HostCallLock, which compares it before
    // it holds the lock: noted by the thread itself as it begins (a host may
    // call back from its first switch before start has noted it), cleared
    // once the thread is joined.
    std::atomic<DWORD> m_playThreadId{0};
    // Render copies since the thread started; only limits logging.
    std::uint32_t m_nRenderCopyCount = 0;
    // The copies every period runs, chosen at start: the streams' formats
    // cannot change under a running thread.
    kv::transfer::RenderKernels m_RenderKernels;
    kv::transfer::CaptureKernels m_CaptureKernels;
    // Captured frames on their way to the host's input halves, made with the
    // buffers.
    CaptureFifo m_CaptureFifo;
    bool m_bCaptureRunning = false;
    // A capture packet read into the timeline whose release failed.
    UINT32 m_nCaptureHeldFrames = 0;
    std::atomic<std::uint32_t> m_nGapCount{0};
    std::atomic<std::uint32_t> m_nRefusedWrites{0};
    SamplePositionClock m_SamplePosition;
    // Periods more on output for machines that wake late, read at start.
    DWORD m_nSafetyOffset = 0;
    // The round trip a thread measured (capture frames), 0 until one did:
    // getLatencies answers it from then on.
    std::atomic<std::int64_t> m_nMeasuredRoundTrip{0};
    // Capture on another crystal than render, brought onto render's clock;
    // made at start, used by the thread only.
    kv::engine::DriftResampler m_DriftResampler;
    kv::engine::ResamplerFormat m_ResamplerFormat{};
    UINT32 m_nResamplerFrames = 0;
    std::vector<BYTE> m_ResampleIn;
    std::vector<BYTE> m_ResampleOut;
    UINT32 m_nResampleCarry = 0;

    // The endpoints, clients and formats init opened, and what it decided.
    Session m_session;
    // The stored preference as the last stream creation read it.
    DWORD ms_dwPreferred = 11;

    // Device state.
    std::unique_ptr<CDeviceIO> m_pDeviceIO;
    int m_bWow64 = 0;
    std::uint8_t m_DriverCaps[kDriverCapsBytes] = {};
    int AsioDSDSupport = 0;
    // The codecs and the mode last handed to them.
    CodecAccess m_codec;

    // Control panel state.
    DWORD m_nSetSampleRate = 48000;
    // What the dialog (panel/) reads and sets, handed over for one run.
    class PanelView;
    // Tells the host the new buffer size and asks it to reset the driver.
    static void BeforeReset(KorvanASIO2* driver);
    // Ends a dialog that still shows this object when the object goes.
    ControlPanelLink m_controlPanelLink{this};

    // The endpoints the streams were opened on, watched for changes.
    EndpointWatch m_endpointWatch;

    // init's CoInitialize, undone by the destructor only when it succeeded
    // and only on the thread that made it.
    DWORD m_comInitThread = 0;
};
