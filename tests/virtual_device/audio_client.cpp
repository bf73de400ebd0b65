/*
 * Implements a virtual WASAPI audio client that answers as an exclusive-mode endpoint would, with
 * shared mode where the configuration offers it. Initialize runs the request through Open, which
 * validates it, adjusts period and duration, and lets Adopt build a Stream and claim the endpoint
 * for it. Later stream calls fetch that Stream through Ready and work on it, and GetService wraps
 * it in clock, render or capture objects. The mutex guards the stream pointer and the not-aligned
 * state. A client opens at most one stream, and its destructor stops the stream and gives the
 * endpoint back.
 */
#include "tests/virtual_device/audio_client.h"

#include "tests/virtual_device/stream_services.h"

#include <algorithm>
#include <cstring>

namespace kv::vad {
namespace {

// The longest device period an exclusive client may ask for.
constexpr REFERENCE_TIME kMaxDevicePeriod = 5000 * kHnsPerMs;

// Open answers E_INVALIDARG to a flag outside this mask. AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, for
// one, is refused, which fits a client that never converts formats.
constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_RATEADJUST |
                                    0x10000000 | 0x20000000 | 0x40000000; // the session flags

// The caller's format as far as it goes, for the log.
WAVEFORMATEXTENSIBLE CopyFormat(const WAVEFORMATEX* format) {
    // Zeroed first, so a null format gives an all-zero record and a plain format leaves the
    // extensible fields at zero.
    WAVEFORMATEXTENSIBLE copy{};
    if (!format) {
        return copy;
    }
    // The larger structure is read only if the tag says extensible and cbSize covers the extra 22
    // bytes (40 minus 18). Otherwise only the 18-byte header is copied, because the caller's
    // memory may end there.
    std::size_t size = sizeof(WAVEFORMATEX);
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        format->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        size = sizeof(WAVEFORMATEXTENSIBLE);
    }
    std::memcpy(&copy, format, size);
    return copy;
}

// cbSize counts only under the extensible tag, for example 18 + 22 = 40 bytes; for other tags it
// is ignored and the size is 18. The pointer must not be null, so callers check it first.
std::size_t FormatSize(const WAVEFORMATEX* format) {
    return format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEX) + format->cbSize
                                                        : sizeof(WAVEFORMATEX);
}

// {00000003-0000-0010-8000-00AA00389B71}
constexpr GUID kFloatSubFormat = {
    WAVE_FORMAT_IEEE_FLOAT, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

WORD ChannelsOf(DWORD mask) {
    WORD channels = 0;
    // Each pass clears the lowest set bit, so the loop runs once per speaker: mask 0x3 goes to 0x2
    // and then 0, giving 2 channels. A zero mask gives 0.
    for (DWORD m = mask; m != 0; m &= m - 1) {
        ++channels;
    }
    return channels;
}

// The engine's mix format; false when the endpoint has none to offer.
bool MixFormatOf(const EndpointConfig& config, WAVEFORMATEXTENSIBLE& mix) {
    // The first entry of each list is used below, and front() on an empty vector is undefined.
    if (config.rates.empty() || config.widths.empty() || config.channelMasks.empty()) {
        return false;
    }
    const DWORD mask = config.channelMasks.front();
    // The float mix is a fixed 32 bits in 32 and ignores the configured widths. Without shared
    // mode or floatMix the first configured width is used, so an exclusive-only endpoint still has
    // a mix format to report.
    if (config.sharedMode && config.floatMix) {
        mix = MakeExtensible(ChannelsOf(mask), config.rates.front(), 32, 32, mask);
        mix.SubFormat = kFloatSubFormat;
    } else {
        mix =
            MakeExtensible(ChannelsOf(mask), config.rates.front(), config.widths.front().validBits,
                           config.widths.front().containerBits, mask);
    }
    return true;
}

// Whether a client's format is the mix format, in either spelling a client
// may use (plain or extensible).
bool IsMixFormat(const WAVEFORMATEX* format, const WAVEFORMATEXTENSIBLE& mix) {
    // The channel mask is not compared, so a client with the same channel count but another
    // speaker layout still matches.
    const WAVEFORMATEX& m = mix.Format;
    if (format->nChannels != m.nChannels || format->nSamplesPerSec != m.nSamplesPerSec ||
        format->wBitsPerSample != m.wBitsPerSample || format->nBlockAlign != m.nBlockAlign) {
        return false;
    }
    const bool mixFloat = IsEqualGUID(mix.SubFormat, kFloatSubFormat);
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // This must come before the cast below: with a shorter cbSize the SubFormat and valid bits
        // would be read from beyond the caller's structure.
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return false;
        }
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        return IsEqualGUID(extensible->SubFormat, mix.SubFormat) &&
               extensible->Samples.wValidBitsPerSample == mix.Samples.wValidBitsPerSample;
    }
    if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        return mixFloat;
    }
    // A plain PCM format can't state valid bits apart from the container size. It therefore
    // matches only if the two are equal in the mix: 16 in 16 can be spelled plainly, 24 in 32
    // needs the extensible form.
    return format->wFormatTag == WAVE_FORMAT_PCM && !mixFloat &&
           mix.Samples.wValidBitsPerSample == m.wBitsPerSample;
}

} // namespace

// The flow is read through m_state, not through the parameter, which has already been moved from.
// This relies on m_state being declared before m_flow.
AudioClient::AudioClient(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state)
    : ComObject(std::move(core), ObjectKind::AudioClient), m_state(std::move(state)),
      m_flow(m_state->flow) {}

// Without Unclaim the endpoint would go on counting this stream as its one client. A client that
// never opened a stream has nothing to return.
AudioClient::~AudioClient() {
    if (m_stream) {
        m_stream->Stop();
        m_core->Unclaim(*m_state, m_stream.get());
    }
}

// Only the two identities of the client itself are answered here; clock, render and capture
// interfaces are obtained through GetService.
HRESULT STDMETHODCALLTYPE AudioClient::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IAudioClient)) {
        *ppv = static_cast<IAudioClient*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The order of checks decides which error wins: the core's answer, then an invalidated device,
// then a missing stream. An uninitialised client on a lost device thus reports the loss. The
// caller gets its own shared_ptr, so the stream stays alive and can be used after the lock is
// dropped.
HRESULT AudioClient::Ready(Call call, std::shared_ptr<Stream>& stream) {
    if (const HRESULT hr = m_core->Enter(call, m_flow); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stream) {
        return AUDCLNT_E_NOT_INITIALIZED;
    }
    stream = m_stream;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                  REFERENCE_TIME bufferDuration,
                                                  REFERENCE_TIME periodicity,
                                                  const WAVEFORMATEX* format, LPCGUID) {
    return Guarded([&]() -> HRESULT {
        // Filled in before any check, so refused requests are logged with their arguments too.
        // Open and its helpers add only bufferFrames, and the result is stored before logging.
        InitializeRecord record;
        record.flow = m_flow;
        record.shareMode = shareMode;
        record.streamFlags = streamFlags;
        record.bufferDuration = bufferDuration;
        record.periodicity = periodicity;
        record.format = CopyFormat(format);
        record.result = m_core->Enter(Call::Initialize, m_flow);
        if (record.result == S_OK) {
            record.result =
                Open(shareMode, streamFlags, bufferDuration, periodicity, format, record);
        }
        m_core->LogInitialize(record);
        return record.result;
    });
}

// The checks run from general to specific, and their order decides which error a request with
// several faults gets. Period and duration are settled before they become frames, and alignment is
// tested last, on the final frame count.
HRESULT AudioClient::Open(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                          REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                          const WAVEFORMATEX* format, InitializeRecord& record) {
    if (!format) {
        return E_POINTER;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Held until Adopt has stored the stream, so two simultaneous Initialize calls can't both open
    // one. The mutex is not recursive, so OpenShared and Adopt must not lock it again.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The documented way out of a not-aligned answer is a new client; this
    // one stays spent.
    if (m_stream || m_notAligned) {
        return AUDCLNT_E_ALREADY_INITIALIZED;
    }
    if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE && shareMode != AUDCLNT_SHAREMODE_SHARED) {
        return E_INVALIDARG;
    }
    if ((streamFlags & ~kKnownStreamFlags) != 0 ||
        (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0) {
        return E_INVALIDARG;
    }
    // One local copy serves the whole decision, so later changes to the endpoint's configuration
    // can't mix into this request.
    const EndpointConfig config = m_core->Endpoint(m_flow);
    if (shareMode == AUDCLNT_SHAREMODE_SHARED) {
        return config.sharedMode
                   ? OpenShared(config, streamFlags, bufferDuration, periodicity, format, record)
                   : AUDCLNT_E_EXCLUSIVE_MODE_ONLY;
    }
    // Comes before the format is parsed, so a configured refusal also hides a bad format.
    if (config.exclusiveRefusal != S_OK) {
        return config.exclusiveRefusal;
    }
    StreamFormat parsed;
    if (!ReadWaveFormat(format, FormatSize(format), parsed) || !IsAccepted(config, parsed)) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    const bool eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    REFERENCE_TIME period = periodicity;
    REFERENCE_TIME duration = bufferDuration;
    if (period < 0 || duration < 0) {
        return E_INVALIDARG;
    }
    // An event-driven buffer is exactly one period long, so both values must agree. Two zeros
    // select the default period, but a zero period with a duration of 100000 is refused as
    // unequal. A timer-driven client may leave just the period at zero.
    if (eventDriven) {
        if (period == 0 && duration == 0) {
            period = duration = config.defaultPeriod;
        } else if (period != duration) {
            return AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL;
        }
    } else if (period == 0) {
        period = config.defaultPeriod;
    }
    // With a minimum of 30000 (3 ms), a period of 20000 is either refused or raised to 30000, as
    // configured. For an event-driven stream the duration is raised along with it, or the two
    // would no longer be equal.
    if (period < config.minimumPeriod) {
        if (config.belowMinimum == BelowMinimumPeriod::Reject) {
            return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        }
        period = config.minimumPeriod;
        if (eventDriven) {
            duration = period;
        }
    }
    if (period > kMaxDevicePeriod) {
        return AUDCLNT_E_INVALID_DEVICE_PERIOD;
    }
    // A timer-driven buffer holds at least one period: a period of 100000 with a duration of 0
    // becomes a buffer of 100000.
    if (!eventDriven && duration < period) {
        duration = period;
    }
    const REFERENCE_TIME maxDuration =
        eventDriven ? config.maxEventBufferDuration : config.maxTimerBufferDuration;
    if (duration > maxDuration) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    // Durations are in 100 ns units: 100000 at 48000 Hz is 480 frames. A very short duration may
    // come to no frames at all and is refused. A maxBufferFrames of zero means no limit.
    const UINT32 frames = FramesForDuration(duration, parsed.rate);
    const UINT32 periodFrames = FramesForDuration(period, parsed.rate);
    if (frames == 0 || periodFrames == 0 ||
        (config.maxBufferFrames != 0 && frames > config.maxBufferFrames)) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    // The buffer is not rounded silently. If Align turns 441 frames into 448, the call fails, 448
    // is kept for GetBufferSize, and the caller is expected to ask again with a matching duration
    // on a new client. Timer-driven streams are tested only where the configuration wants it.
    if (eventDriven || config.alignTimerDriven) {
        const UINT32 aligned = config.alignment.Align(frames, parsed.blockAlign);
        if (aligned != frames) {
            m_notAligned = true;
            m_alignedFrames = aligned;
            record.bufferFrames = aligned;
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
    }
    StreamSetup setup;
    setup.flow = m_flow;
    setup.format = parsed;
    setup.eventDriven = eventDriven;
    setup.bufferFrames = frames;
    // For an event-driven stream the period is the whole buffer, so the buffer's own frame count
    // is used for both.
    setup.periodFrames = eventDriven ? frames : periodFrames;
    setup.period = period;
    // The crystal, the position register and the device's faults are the
    // hardware's, whatever paces the client.
    setup.timing = m_core->Timing();
    if (!eventDriven) {
        setup.timing.kind = TimingKind::Lenient;
    }
    return Adopt(setup, record);
}

// Called by Open with the mutex held and the share mode, flags and null pointer already checked.
// No conversion is offered: a format other than the mix format is refused.
HRESULT AudioClient::OpenShared(const EndpointConfig& config, DWORD streamFlags,
                                REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                const WAVEFORMATEX* format, InitializeRecord& record) {
    WAVEFORMATEXTENSIBLE mix{};
    if (!MixFormatOf(config, mix) || !IsMixFormat(format, mix)) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // A shared client has no say in the engine's period.
    if (periodicity != 0 || bufferDuration < 0) {
        return E_INVALIDARG;
    }
    // Taken from the mix and not from the caller's format, which in its plain spelling has no
    // channel mask or valid bits.
    StreamFormat parsed;
    parsed.channels = mix.Format.nChannels;
    parsed.rate = mix.Format.nSamplesPerSec;
    parsed.validBits = mix.Samples.wValidBitsPerSample;
    parsed.containerBits = mix.Format.wBitsPerSample;
    parsed.channelMask = mix.dwChannelMask;
    parsed.blockAlign = mix.Format.nBlockAlign;
    const UINT32 periodFrames = FramesForDuration(config.defaultPeriod, parsed.rate);
    // The buffer is never smaller than two engine periods. With a default period of 100000 at
    // 48000 Hz a period is 480 frames, so a duration of 0 gives 960 frames and one of 300000 gives
    // 1440.
    const UINT32 frames =
        std::max(FramesForDuration(bufferDuration, parsed.rate), 2 * periodFrames);
    if (periodFrames == 0 || bufferDuration > config.maxTimerBufferDuration) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    StreamSetup setup;
    setup.flow = m_flow;
    setup.format = parsed;
    setup.eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    setup.shared = true;
    setup.bufferFrames = frames;
    setup.periodFrames = periodFrames;
    setup.period = config.defaultPeriod;
    // The engine's ring: the client writes what the padding leaves room for
    // and the event comes once per engine period.
    setup.timing = m_core->Timing();
    setup.timing.kind = TimingKind::Lenient;
    return Adopt(setup, record);
}

// The stream is stored only after the endpoint accepts it. On refusal the new stream is dropped
// and m_stream stays empty, so the same client may call Initialize again once the endpoint is
// free.
HRESULT AudioClient::Adopt(const StreamSetup& setup, InitializeRecord& record) {
    auto stream = std::make_shared<Stream>(m_core, m_state, setup);
    // One client per endpoint: a second one, shared or not, is refused as
    // another program's would be by an exclusive-mode device.
    if (!m_core->Claim(*m_state, stream)) {
        return AUDCLNT_E_DEVICE_IN_USE;
    }
    m_stream = std::move(stream);
    record.bufferFrames = setup.bufferFrames;
    return S_OK;
}

// Can't go through Ready, because it also has an answer for a client without a stream: the aligned
// size left behind by a refused Initialize.
HRESULT STDMETHODCALLTYPE AudioClient::GetBufferSize(UINT32* frames) {
    if (!frames) {
        return E_POINTER;
    }
    *frames = 0;
    if (const HRESULT hr = m_core->Enter(Call::GetBufferSize, m_flow); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stream) {
        *frames = m_stream->Setup().bufferFrames;
        return S_OK;
    }
    if (m_notAligned) {
        // After a not-aligned answer the size is the aligned one to ask for.
        *frames = m_alignedFrames;
        return S_OK;
    }
    return AUDCLNT_E_NOT_INITIALIZED;
}

// Reports one period as the latency, using the period after defaulting and raising, which may
// differ from the one requested.
HRESULT STDMETHODCALLTYPE AudioClient::GetStreamLatency(REFERENCE_TIME* latency) {
    if (!latency) {
        return E_POINTER;
    }
    *latency = 0;
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::GetStreamLatency, stream); hr != S_OK) {
        return hr;
    }
    *latency = stream->Setup().period;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioClient::GetCurrentPadding(UINT32* frames) {
    if (!frames) {
        return E_POINTER;
    }
    *frames = 0;
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::GetCurrentPadding, stream); hr != S_OK) {
        return hr;
    }
    *frames = stream->Padding();
    return S_OK;
}

// No near match is ever suggested: closestMatch, if given, is left null and the answer is a plain
// yes or no.
HRESULT STDMETHODCALLTYPE AudioClient::IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                         const WAVEFORMATEX* format,
                                                         WAVEFORMATEX** closestMatch) {
    if (closestMatch) {
        *closestMatch = nullptr;
    }
    if (!format) {
        return E_POINTER;
    }
    if (const HRESULT hr = m_core->Enter(Call::IsFormatSupported, m_flow); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (shareMode == AUDCLNT_SHAREMODE_SHARED) {
        return Guarded([&]() -> HRESULT {
            const EndpointConfig config = m_core->Endpoint(m_flow);
            WAVEFORMATEXTENSIBLE mix{};
            if (!config.sharedMode) {
                return AUDCLNT_E_EXCLUSIVE_MODE_ONLY;
            }
            return MixFormatOf(config, mix) && IsMixFormat(format, mix)
                       ? S_OK
                       : AUDCLNT_E_UNSUPPORTED_FORMAT;
        });
    }
    if (shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) {
        return E_INVALIDARG;
    }
    // Applies the same format tests as Open but does not look at exclusiveRefusal, periods or an
    // existing claim. S_OK here is therefore no promise that Initialize will succeed.
    return Guarded([&]() -> HRESULT {
        StreamFormat parsed;
        return ReadWaveFormat(format, FormatSize(format), parsed) &&
                       IsAccepted(m_core->Endpoint(m_flow), parsed)
                   ? S_OK
                   : AUDCLNT_E_UNSUPPORTED_FORMAT;
    });
}

// Answers on exclusive-only endpoints as well, with the first configured format. The caller owns
// the result and frees it with CoTaskMemFree.
HRESULT STDMETHODCALLTYPE AudioClient::GetMixFormat(WAVEFORMATEX** format) {
    if (!format) {
        return E_POINTER;
    }
    *format = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::GetMixFormat, m_flow); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return Guarded([&]() -> HRESULT {
        const EndpointConfig config = m_core->Endpoint(m_flow);
        WAVEFORMATEXTENSIBLE mix{};
        if (!MixFormatOf(config, mix)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // The full extensible structure is allocated although the caller sees a WAVEFORMATEX
        // pointer. Format is its first member, so that pointer is also the address to free.
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(mix)));
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        *copy = mix;
        *format = &copy->Format;
        return S_OK;
    });
}

// Either pointer may be null if the caller wants only one value; both null is an error. No stream
// is needed, so a client can ask before Initialize.
HRESULT STDMETHODCALLTYPE AudioClient::GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                       REFERENCE_TIME* minimumPeriod) {
    if (!defaultPeriod && !minimumPeriod) {
        return E_POINTER;
    }
    if (const HRESULT hr = m_core->Enter(Call::GetDevicePeriod, m_flow); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return Guarded([&]() -> HRESULT {
        const EndpointConfig config = m_core->Endpoint(m_flow);
        if (defaultPeriod) {
            *defaultPeriod = config.defaultPeriod;
        }
        if (minimumPeriod) {
            *minimumPeriod = config.minimumPeriod;
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE AudioClient::Start() {
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::Start, stream); hr != S_OK) {
        return hr;
    }
    return stream->Start();
}

HRESULT STDMETHODCALLTYPE AudioClient::Stop() {
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::Stop, stream); hr != S_OK) {
        return hr;
    }
    return stream->Stop();
}

HRESULT STDMETHODCALLTYPE AudioClient::Reset() {
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::Reset, stream); hr != S_OK) {
        return hr;
    }
    return stream->Reset();
}

// A missing stream is reported before a bad handle, and a bad handle before the wrong mode. A
// timer-driven client with a valid handle gets AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED.
HRESULT STDMETHODCALLTYPE AudioClient::SetEventHandle(HANDLE event) {
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::SetEventHandle, stream); hr != S_OK) {
        return hr;
    }
    if (!event || event == INVALID_HANDLE_VALUE) {
        return E_INVALIDARG;
    }
    if (!stream->Setup().eventDriven) {
        return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    }
    return stream->SetEventHandle(event);
}

// Needs an initialised stream, since the service objects are built around it. The clock is handled
// first because it is available in both directions, while the other two depend on the flow.
HRESULT STDMETHODCALLTYPE AudioClient::GetService(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    std::shared_ptr<Stream> stream;
    if (const HRESULT hr = Ready(Call::GetService, stream); hr != S_OK) {
        return hr;
    }
    auto self = kv::ComPtr<IAudioClient>::Share(this);
    if (riid == __uuidof(IAudioClock)) {
        return HandOut(NewObject<AudioClock>(m_core, std::move(self), stream, m_state),
                       reinterpret_cast<IAudioClock**>(ppv));
    }
    const bool render = riid == __uuidof(IAudioRenderClient);
    const bool capture = riid == __uuidof(IAudioCaptureClient);
    if (!render && !capture) {
        return E_NOINTERFACE;
    }
    // Past the check above, not render means capture, so one comparison covers both mismatches. A
    // capture request on a render endpoint compares false with true and is refused.
    if (render != (m_flow == Flow::Render)) {
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    if (render) {
        return HandOut(NewObject<RenderClient>(m_core, std::move(self), stream, m_state),
                       reinterpret_cast<IAudioRenderClient**>(ppv));
    }
    return HandOut(NewObject<CaptureClient>(m_core, std::move(self), stream, m_state),
                   reinterpret_cast<IAudioCaptureClient**>(ppv));
}

} // namespace kv::vad
