#pragma once

#include "tests/virtual_device/com_object.h"
#include "tests/virtual_device/stream.h"

#include <windows.h>
#include <audioclient.h>

#include <memory>
#include <mutex>

namespace kv::vad {

// IAudioClient on one endpoint, with the checks an exclusive-mode endpoint
// makes. Shared mode only where the endpoint's configuration offers it.
class AudioClient final : public ComObject<IAudioClient> {
public:
    AudioClient(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID sessionGuid) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override;
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                              REFERENCE_TIME* minimumPeriod) override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override;

private:
    ~AudioClient() override;
    // The stream, or the HRESULT that the call must answer instead.
    HRESULT Ready(Call call, std::shared_ptr<Stream>& stream);
    HRESULT Open(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                 REFERENCE_TIME periodicity, const WAVEFORMATEX* format, InitializeRecord& record);
    // Open's shared-mode half, for an endpoint that offers it.
    HRESULT OpenShared(const EndpointConfig& config, DWORD streamFlags,
                       REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                       const WAVEFORMATEX* format, InitializeRecord& record);
    // The stream Open made, once the endpoint takes it as its one client.
    HRESULT Adopt(const StreamSetup& setup, InitializeRecord& record);

    const std::shared_ptr<EndpointState> m_state;
    const Flow m_flow;
    std::mutex m_mutex;
    std::shared_ptr<Stream> m_stream;
    bool m_notAligned = false;
    UINT32 m_alignedFrames = 0;
};

} // namespace kv::vad
