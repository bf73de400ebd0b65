// Shared mode: when exclusive mode is refused (another program holds the
// device, the system forbids it, a sound system that has no exclusive
// streams at all) or when the user asks for it, the driver runs both
// endpoints shared with other programs, at the engine's mix format and rate.
// The host keeps its integer sample types; the copies convert.

#include "driver/korvan_asio2.h"
#include "driver/session.h"

#include "log/hresult_name.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "wasapi/exclusive_stream.h"
#include "wasapi/shared_stream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kName = "KorvanASIO2::OpenSharedStreams";

std::int32_t FramesOf(REFERENCE_TIME duration, DWORD rate) {
    const long long frames = duration * static_cast<long long>(rate) / 10000000;
    return static_cast<std::int32_t>(std::clamp<long long>(frames, 0, 0x3FFFFFFF));
}

// The client's event for its whole life; a client that takes none is no
// stream.
void RegisterSharedEvent(kv::ComPtr<IAudioClient>& client, kv::UniqueHandle& event) {
    event.Reset();
    if (!client) {
        return;
    }
    event.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HRESULT hr =
        event ? client->SetEventHandle(event.Get()) : HRESULT_FROM_WIN32(GetLastError());
    KV_LOG(kName, "SetEventHandle hr=%x%s", static_cast<unsigned>(hr), kv::log::HresultSuffix(hr));
    if (FAILED(hr)) {
        client.Reset();
        event.Reset();
    }
}

} // namespace

DWORD KorvanASIO2::SharedModeSetting() const {
    DWORD setting = kSharedModeWhenRefused;
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSharedMode, setting);
    if (setting != kSharedModeNever && setting != kSharedModeAlways) {
        setting = kSharedModeWhenRefused;
    }
    KV_LOG("KorvanASIO2::init", "SharedMode=%d (%s)", static_cast<int>(setting),
           setting == kSharedModeNever    ? "exclusive only"
           : setting == kSharedModeAlways ? "always shared"
                                          : "shared when exclusive is refused");
    return setting;
}

bool Session::OpenShared(DWORD preferredMs, bool recordsInput) {
    shared = false;
    // An exclusive client holds its endpoint against any other: with the
    // setting at "always" no exclusive stream was opened.
    outputClient.Reset();
    inputClient.Reset();
    kv::wasapi::SharedStream render;
    kv::wasapi::SharedStream capture;
    kv::ComPtr<IAudioClient> renderClient;
    kv::ComPtr<IAudioClient> captureClient;
    kv::ComPtr<IMMDevice> renderDevice;
    kv::ComPtr<IMMDevice> captureDevice;
    if (kv::wasapi::FindDefaultEndpoint(enumerator.Get(), eRender, renderDevice)) {
        const HRESULT hr = kv::wasapi::ProbeSharedClient(renderDevice.Get(), renderClient, render);
        KV_LOG(kName, "output probe hr=%x%s sr=%d ch=%d bits=%d period=%d",
               static_cast<unsigned>(hr), kv::log::HresultSuffix(hr),
               static_cast<int>(render.format.Format.nSamplesPerSec),
               render.format.Format.nChannels, render.format.Format.wBitsPerSample,
               static_cast<int>(render.periodFrames));
    }
    if (recordsInput &&
        kv::wasapi::FindDefaultEndpoint(enumerator.Get(), eCapture, captureDevice)) {
        const HRESULT hr =
            kv::wasapi::ProbeSharedClient(captureDevice.Get(), captureClient, capture);
        KV_LOG(kName, "input probe hr=%x%s sr=%d ch=%d bits=%d period=%d",
               static_cast<unsigned>(hr), kv::log::HresultSuffix(hr),
               static_cast<int>(capture.format.Format.nSamplesPerSec),
               capture.format.Format.nChannels, capture.format.Format.wBitsPerSample,
               static_cast<int>(capture.periodFrames));
    }
    // One rate for the host: capture at another mix rate than render's would
    // need a resampler, which the driver does not have.
    if (renderClient && captureClient &&
        capture.format.Format.nSamplesPerSec != render.format.Format.nSamplesPerSec) {
        KV_LOG(kName, "input mix rate %d differs from output %d: no input",
               static_cast<int>(capture.format.Format.nSamplesPerSec),
               static_cast<int>(render.format.Format.nSamplesPerSec));
        captureClient.Reset();
    }
    const kv::wasapi::SharedStream& clock = renderClient ? render : capture;
    const DWORD rate = clock.format.Format.nSamplesPerSec;
    const UINT32 half = kv::wasapi::SharedHalfFrames(clock.periodFrames, rate, preferredMs);
    if (renderClient) {
        const HRESULT hr = kv::wasapi::InitializeSharedClient(renderClient, half, render);
        KV_LOG(kName, "output Initialize hr=%x%s half=%d buffer=%d latency=%d",
               static_cast<unsigned>(hr), kv::log::HresultSuffix(hr), static_cast<int>(half),
               static_cast<int>(render.bufferFrames), static_cast<int>(render.streamLatency));
    }
    if (captureClient) {
        const HRESULT hr = kv::wasapi::InitializeSharedClient(captureClient, half, capture);
        KV_LOG(kName, "input Initialize hr=%x%s half=%d buffer=%d latency=%d",
               static_cast<unsigned>(hr), kv::log::HresultSuffix(hr), static_cast<int>(half),
               static_cast<int>(capture.bufferFrames), static_cast<int>(capture.streamLatency));
    }
    RegisterSharedEvent(renderClient, sharedRenderEvent);
    RegisterSharedEvent(captureClient, sharedCaptureEvent);
    if (!renderClient && !captureClient) {
        KV_LOG(kName, "no shared stream");
        return false;
    }

    shared = true;
    std::memset(supportedSampleRate, 0, sizeof(supportedSampleRate));
    supportedSampleRate[0] = rate;
    sharedPeriodFrames = clock.periodFrames;
    sharedRenderBufferFrames = renderClient ? render.bufferFrames : 0;
    sharedOutputLatency = renderClient ? render.streamLatency : 0;
    sharedInputLatency = captureClient ? capture.streamLatency : 0;
    outputHalfFrames = inputHalfFrames = 0;
    outputDevice = std::move(renderDevice);
    inputDevice = std::move(captureDevice);
    if (renderClient) {
        outputClient = std::move(renderClient);
        outputFormat = render.format;
        outputHalfFrames = half;
    }
    if (captureClient) {
        inputClient = std::move(captureClient);
        inputFormat = capture.format;
        inputStreamChannels = capture.format.Format.nChannels;
        inputHalfFrames = half;
    }
    KV_LOG(kName,
           "shared, other programs mix in: %d Hz, half %d frames, engine "
           "period %d",
           static_cast<int>(rate), static_cast<int>(half), static_cast<int>(sharedPeriodFrames));
    return true;
}

bool KorvanASIO2::OpenSharedStreams() {
    ReloadPreferredMs(2);
    if (!m_session.OpenShared(ms_dwPreferred, m_hostPolicy.RecordsInput())) {
        return false;
    }
    m_nSampleRate = m_session.supportedSampleRate[0];
    return true;
}

void KorvanASIO2::SharedLatencies(std::int32_t& input, std::int32_t& output) {
    // Until the thread has measured the round trip. Render: a half is
    // written as soon as the host has filled it, behind no more than an
    // engine period or a half (whichever is more) still queued; the engine
    // then adds its own latency. Capture: a half is whole only a half after
    // its first frame and reaches the host at the next switch, with the
    // engine's latency (at least a period) before the packet is ready.
    const auto half = static_cast<std::int32_t>(m_bufferSize);
    const auto period = static_cast<std::int32_t>(m_session.sharedPeriodFrames);
    if (m_session.outputClient) {
        output = std::max(period, half) + FramesOf(m_session.sharedOutputLatency, m_nSampleRate);
    }
    if (m_session.inputClient) {
        input = half + std::max(FramesOf(m_session.sharedInputLatency, m_nSampleRate), half);
    }
}

ASIOError KorvanASIO2::SharedSampleRate(ASIOSampleRate sampleRate) {
    // The engine mixes at its own rate: that one is already running, and no
    // other can be had without a resampler.
    if (sampleRate == static_cast<double>(m_nSampleRate)) {
        return ASE_OK;
    }
    KV_LOG("KorvanASIO2::setSampleRate", "shared mode runs at %d Hz only",
           static_cast<int>(m_nSampleRate));
    return ASE_NoClock;
}
