// The session's own work: releasing its streams, matching the two
// directions' frame counts, and whether shared streams are called for.

#include "driver/session.h"

#include "log/hresult_name.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "wasapi/exclusive_stream.h"
#include "wasapi/shared_stream.h"

#include <cstring>

void Session::Close() {
    outputClient.Reset();
    inputClient.Reset();
    outputDevice.Reset();
    inputDevice.Reset();
    outputHalfFrames = 0;
    inputHalfFrames = 0;
}

void Session::ProbeEndpoints(bool probeCapture) {
    EndpointProbeResult probe = {};
    std::memcpy(probe.m_SupportedSampleRate, supportedSampleRate, sizeof(supportedSampleRate));
    kv::wasapi::ProbeEndpoints(enumerator.Get(), !probeCapture, probe);
    checkSupportFormat = probe.m_CheckSupportFormat;
    output16Bit = probe.m_bOutput16Bit;
    output24Bit = probe.m_bOutput24Bit;
    if (probe.inputProbed) {
        inputStreamChannels = probe.m_nInputStreamChannels;
    }
    std::memcpy(supportedSampleRate, probe.m_SupportedSampleRate, sizeof(supportedSampleRate));
}

void Session::ReleaseRenderClient() {
    outputClient.Reset();
    outputHalfFrames = 0;
}

namespace {

// Reopenings before two alignment rules that never meet are given up on.
constexpr int kFrameMatchRounds = 4;

// One exclusive client for `duration` exactly (or the endpoint's minimum
// period, when longer) on the direction's endpoint and in its format. Only
// a client that opened replaces what `fields` hold; the device stays either
// way.
bool OpenClientFor(const char* name, bool render, REFERENCE_TIME duration, DWORD latency,
                   UINT32 otherFrames, kv::wasapi::StreamFields& fields) {
    kv::ComPtr<IMMDevice> device = kv::ComPtr<IMMDevice>::Share(fields.device.Get());
    kv::ComPtr<IAudioClient> client;
    WAVEFORMATEXTENSIBLE format = fields.format;
    UINT32 frames = 0;
    REFERENCE_TIME accepted = fields.acceptedDuration;
    kv::wasapi::StreamFields attempt{device, client, format, frames, accepted};
    const kv::wasapi::ClientRequest request{name, render, 0, duration, latency, otherFrames};
    kv::wasapi::OpenExclusiveClient(request, attempt);
    if (!client) {
        return false;
    }
    fields.client = std::move(client);
    fields.bufferFrames = frames;
    fields.acceptedDuration = accepted;
    return true;
}

// Opens a direction's client again for `duration`: the preference took its
// part in the first creation already. The endpoint takes one exclusive client
// at a time, so the working one must go before the new one can be tried;
// should the device refuse the new one, the working one is opened again as it
// was. False when the direction did not get the new duration.
bool ReopenClient(const char* name, bool render, REFERENCE_TIME duration, DWORD latency,
                  UINT32 otherFrames, kv::wasapi::StreamFields& fields) {
    const REFERENCE_TIME working = fields.acceptedDuration;
    const UINT32 workingFrames = fields.bufferFrames;
    fields.client.Reset();
    fields.bufferFrames = 0;
    if (OpenClientFor(name, render, duration, latency, otherFrames, fields)) {
        return true;
    }
    KV_LOG(name, "reopening at %d failed; again at %d for %d frames", static_cast<int>(duration),
           static_cast<int>(working), static_cast<int>(workingFrames));
    fields.acceptedDuration = working;
    if (!OpenClientFor(name, render, working, latency, otherFrames, fields)) {
        KV_LOG(name, "the stream could not be opened again");
    }
    return false;
}

} // namespace

void Session::MatchFrameCounts(DWORD latency) {
    constexpr const char* kName = "KorvanASIO2::MatchStreamFrameCounts";
    // The copies move one host buffer per period in both directions. The
    // capture stream, made first, follows the render stream's duration, even
    // when a retry made that one shorter; should its alignment then carry it
    // past the render stream, the shorter one follows the longer, so the
    // counts only grow towards one that both rules allow.
    for (int round = 0; round < kFrameMatchRounds; ++round) {
        if (!outputClient || !inputClient || outputHalfFrames == inputHalfFrames) {
            return;
        }
        const bool input = round == 0 || inputHalfFrames < outputHalfFrames;
        KV_LOG(kName, "frames differ: output %d, input %d; %s again at %d",
               static_cast<int>(outputHalfFrames), static_cast<int>(inputHalfFrames),
               input ? "input" : "output", static_cast<int>(input ? outputMinTime : inputMinTime));
        bool reopened = false;
        if (input) {
            kv::wasapi::StreamFields fields{inputDevice, inputClient, inputFormat, inputHalfFrames,
                                            inputMinTime};
            reopened = ReopenClient("KorvanASIO2::CreateInput", false, outputMinTime, latency,
                                    outputHalfFrames, fields);
        } else {
            kv::wasapi::StreamFields fields{outputDevice, outputClient, outputFormat,
                                            outputHalfFrames, outputMinTime};
            reopened = ReopenClient("KorvanASIO2::CreateOutput", true, inputMinTime, latency,
                                    inputHalfFrames, fields);
        }
        // Two streams that differ play on; asking a device that just refused
        // would only put the one that works at risk again.
        if (!reopened) {
            break;
        }
    }
    if (outputClient && inputClient && outputHalfFrames != inputHalfFrames) {
        KV_LOG(kName, "frames still differ: output %d, input %d",
               static_cast<int>(outputHalfFrames), static_cast<int>(inputHalfFrames));
    }
}

bool Session::HoldFrames(UINT32 frames, DWORD rate, DWORD latency) {
    constexpr const char* kName = "KorvanASIO2::HoldStreamFrames";
    if (frames == 0 || rate == 0 || !outputClient) {
        return false;
    }
    // The device's own arithmetic turns this duration back into `frames`;
    // one whose minimum period is longer, or whose alignment does not allow
    // the count, gives another, and the caller falls back.
    const REFERENCE_TIME duration = kv::wasapi::AlignedDuration(frames, rate);
    if (inputClient && inputHalfFrames != frames) {
        kv::wasapi::StreamFields fields{inputDevice, inputClient, inputFormat, inputHalfFrames,
                                        inputMinTime};
        ReopenClient("KorvanASIO2::CreateInput", false, duration, latency, frames, fields);
    }
    if (outputHalfFrames != frames) {
        kv::wasapi::StreamFields fields{outputDevice, outputClient, outputFormat, outputHalfFrames,
                                        outputMinTime};
        ReopenClient("KorvanASIO2::CreateOutput", true, duration, latency, frames, fields);
    }
    const bool held = outputHalfFrames == frames && (!inputClient || inputHalfFrames == frames);
    KV_LOG(kName, "%u frames at %u: output %u, input %u", static_cast<unsigned>(frames),
           static_cast<unsigned>(rate), static_cast<unsigned>(outputHalfFrames),
           static_cast<unsigned>(inputHalfFrames));
    return held;
}

bool Session::SharedModeWanted(DWORD setting) const {
    constexpr const char* kName = "KorvanASIO2::OpenSharedStreams";
    if (setting == kSharedModeAlways) {
        return true;
    }
    // One clock and one format for the host's halves: never an exclusive
    // stream beside a shared one. A direction that did open exclusively
    // keeps its stream, as without this fallback, and the other stays
    // without one.
    if (outputClient || inputClient) {
        return false;
    }
    const bool outputRefused = !outputClient && kv::wasapi::ExclusiveRefused(outputExclusiveResult);
    const bool inputRefused = !inputClient && kv::wasapi::ExclusiveRefused(inputExclusiveResult);
    if (!outputRefused && !inputRefused) {
        return false;
    }
    KV_LOG(
        kName, "exclusive refused: output hr=%x%s, input hr=%x%s; %s",
        static_cast<unsigned>(outputExclusiveResult), kv::log::HresultSuffix(outputExclusiveResult),
        static_cast<unsigned>(inputExclusiveResult), kv::log::HresultSuffix(inputExclusiveResult),
        setting == kSharedModeNever ? "staying exclusive, as set" : "going shared");
    return setting != kSharedModeNever;
}
