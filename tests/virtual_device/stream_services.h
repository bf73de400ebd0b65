/*
 * Declares the COM objects through which a client moves render packets, reads capture packets and
 * asks for the clock position. Each is built over the same Stream and EndpointState that the rest
 * of the device uses, plus a counted reference to the client. Two services of one client therefore
 * act on one buffer, one timeline and one invalidated flag.
 */
#pragma once

#include "tests/virtual_device/com_object.h"
#include "tests/virtual_device/stream.h"

#include "platform/com_ptr.h"

#include <windows.h>
#include <audioclient.h>

#include <memory>

namespace kv::vad {

// The services of an initialised client. Each keeps its client alive, as the
// system's do, so the client's clock thread never outlives a service in use.
class RenderClient final : public ComObject<IAudioRenderClient> {
public:
    RenderClient(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
                 std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 framesRequested, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesWritten, DWORD flags) override;

private:
    // Private, so a service can't be put on the stack or deleted directly; its COM reference count
    // ends its life.
    ~RenderClient() override = default;
    // Declared first and so destroyed last: the service gives up its shares of the state and the
    // stream before the client reference, which may be the last one.
    kv::ComPtr<IAudioClient> m_client;
    std::shared_ptr<Stream> m_stream;
    std::shared_ptr<EndpointState> m_state;
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    CaptureClient(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
                  std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    ~CaptureClient() override = default;
    kv::ComPtr<IAudioClient> m_client;
    std::shared_ptr<Stream> m_stream;
    std::shared_ptr<EndpointState> m_state;
};

// The stream's clock, in frames: where the endpoint is playing or capturing
// now, for a client that schedules by it.
class AudioClock final : public ComObject<IAudioClock> {
public:
    AudioClock(std::shared_ptr<SystemCore> core, kv::ComPtr<IAudioClient> client,
               std::shared_ptr<Stream> stream, std::shared_ptr<EndpointState> state);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    // Callers divide the position by this to get seconds. With positions in frames, 96000 over a
    // frequency of 48000 is 2 s.
    HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* frequency) override;
    HRESULT STDMETHODCALLTYPE GetPosition(UINT64* position, UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override;

private:
    ~AudioClock() override = default;
    HRESULT Enter(Call call);

    kv::ComPtr<IAudioClient> m_client;
    std::shared_ptr<Stream> m_stream;
    std::shared_ptr<EndpointState> m_state;
    // A clock serves either flow, so it has to remember which; being const, it can be read without
    // a lock.
    const Flow m_flow;
};

} // namespace kv::vad
