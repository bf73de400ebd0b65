/*
 * Puts the COM interfaces for rendering, capture and clock reading in front of a shared Stream.
 * The audio calls pass the same gates in order: a null required pointer is refused, outputs are
 * zeroed, the core's Enter may end the call with its own result, and an invalidated endpoint stops
 * it before the stream is reached. No audio data or position is kept here; buffering and its
 * locking belong to Stream.
 */
#include "tests/virtual_device/stream_services.h"

namespace kv::vad {

RenderClient::RenderClient(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
                           std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state)
    : ComObject(std::move(core), ObjectKind::RenderClient), m_client(std::move(client)),
      m_stream(std::move(stream)), m_state(std::move(state)) {}

// IUnknown and IAudioRenderClient yield the same pointer, with a new reference that the caller
// must release. Any other interface leaves *ppv null. The core's Enter is not consulted.
HRESULT STDMETHODCALLTYPE RenderClient::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IAudioRenderClient)) {
        *ppv = static_cast<IAudioRenderClient*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE RenderClient::GetBuffer(UINT32 framesRequested, BYTE** data) {
    if (!data) {
        return E_POINTER;
    }
    *data = nullptr;
    // Any result but S_OK ends the call, other success codes included, with *data still null.
    // Enter comes before the invalidation test, so the core is told of calls on a dead endpoint
    // too.
    if (const HRESULT hr = m_core->Enter(Call::RenderGetBuffer, Flow::Render); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return m_stream->GetRenderBuffer(framesRequested, data);
}

HRESULT STDMETHODCALLTYPE RenderClient::ReleaseBuffer(UINT32 framesWritten, DWORD flags) {
    if (const HRESULT hr = m_core->Enter(Call::RenderReleaseBuffer, Flow::Render); hr != S_OK) {
        return hr;
    }
    // The stream does not hear of a release on an invalidated endpoint, so a packet taken earlier
    // still counts as out there, and Stream::Reset goes on answering that an operation is pending.
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return m_stream->ReleaseRenderBuffer(framesWritten, flags);
}

CaptureClient::CaptureClient(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
                             std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state)
    : ComObject(std::move(core), ObjectKind::CaptureClient), m_client(std::move(client)),
      m_stream(std::move(stream)), m_state(std::move(state)) {}

HRESULT STDMETHODCALLTYPE CaptureClient::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IAudioCaptureClient)) {
        *ppv = static_cast<IAudioCaptureClient*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE CaptureClient::GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                                   UINT64* devicePosition, UINT64* qpcPosition) {
    // The two positions are optional: they are not tested or zeroed here but go to the stream as
    // given.
    if (!data || !framesToRead || !flags) {
        return E_POINTER;
    }
    *data = nullptr;
    *framesToRead = 0;
    *flags = 0;
    if (const HRESULT hr = m_core->Enter(Call::CaptureGetBuffer, Flow::Capture); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return m_stream->GetCaptureBuffer(data, framesToRead, flags, devicePosition, qpcPosition);
}

HRESULT STDMETHODCALLTYPE CaptureClient::ReleaseBuffer(UINT32 framesRead) {
    if (const HRESULT hr = m_core->Enter(Call::CaptureReleaseBuffer, Flow::Capture); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return m_stream->ReleaseCaptureBuffer(framesRead);
}

HRESULT STDMETHODCALLTYPE CaptureClient::GetNextPacketSize(UINT32* frames) {
    if (!frames) {
        return E_POINTER;
    }
    *frames = 0;
    // *frames is already 0, so a caller that looks only at the count after a failure finds nothing
    // to read.
    if (const HRESULT hr = m_core->Enter(Call::GetNextPacketSize, Flow::Capture); hr != S_OK) {
        return hr;
    }
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *frames = m_stream->NextPacketSize();
    return S_OK;
}

// m_flow is read through m_stream because the stream parameter has been moved from by then, so
// m_flow must stay declared after m_stream. A clock serves either direction and has to remember
// which, where the other two services name their flow outright.
AudioClock::AudioClock(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
                       std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state)
    : ComObject(std::move(core), ObjectKind::AudioClock), m_client(std::move(client)),
      m_stream(std::move(stream)), m_state(std::move(state)), m_flow(m_stream->Setup().flow) {}

HRESULT STDMETHODCALLTYPE AudioClock::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IAudioClock)) {
        *ppv = static_cast<IAudioClock*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Both gates for the clock calls: the core's answer wins, and invalidation is tested only after an
// S_OK.
HRESULT AudioClock::Enter(Call call) {
    if (const HRESULT hr = m_core->Enter(call, m_flow); hr != S_OK) {
        return hr;
    }
    return m_core->IsInvalid(*m_state) ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
}

// The sample rate serves as frequency because positions are counted in frames: position 24000 over
// frequency 48000 is 0.5 s.
HRESULT STDMETHODCALLTYPE AudioClock::GetFrequency(UINT64* frequency) {
    if (!frequency) {
        return E_POINTER;
    }
    *frequency = 0;
    if (const HRESULT hr = Enter(Call::ClockGetFrequency); hr != S_OK) {
        return hr;
    }
    *frequency = m_stream->Setup().format.rate;
    return S_OK;
}

// The counter value is optional. Both outputs are zeroed before the gates, so a refused call
// leaves no stale position behind.
HRESULT STDMETHODCALLTYPE AudioClock::GetPosition(UINT64* position, UINT64* qpcPosition) {
    if (!position) {
        return E_POINTER;
    }
    *position = 0;
    if (qpcPosition) {
        *qpcPosition = 0;
    }
    if (const HRESULT hr = Enter(Call::ClockGetPosition); hr != S_OK) {
        return hr;
    }
    m_stream->ClockPosition(position, qpcPosition);
    return S_OK;
}

// The value reported is 0 in every case; only the result depends on the gates.
HRESULT STDMETHODCALLTYPE AudioClock::GetCharacteristics(DWORD* characteristics) {
    if (!characteristics) {
        return E_POINTER;
    }
    *characteristics = 0;
    return Enter(Call::ClockGetCharacteristics);
}

} // namespace kv::vad
