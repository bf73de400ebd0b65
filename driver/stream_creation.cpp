// The driver's side of endpoint probing and exclusive stream creation: which
// format and duration each direction asks for, and what is kept afterwards.

#include "driver/korvan_asio2.h"

#include "driver/rate_plan.h"
#include "log/debug_log.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "wasapi/exclusive_stream.h"
#include "wasapi/wave_format.h"

#include <cstring>

// Asks the session to probe the endpoints, then opens one exclusive client per direction on the
// default endpoint. Both creation methods follow the same path: drop the old stream, find the
// device, build a format, reread the preferred duration, open, and keep the result in m_session.
// They also share state crosswise, since each request carries the other direction's minimum time
// and half size, so the direction created second sees what the first one left.
void KorvanASIO2::CheckSupportedSampleRate() {
    // The version test guards only the log line; the probe below runs either way.
    if (IsWindows8OrLater()) {
        KV_LOG("KorvanASIO2::CheckSupportedSampleRate", "m_bOffLoad=%d", CapsOffloadBit());
    }
    m_session.ProbeEndpoints(m_hostPolicy.ProbesCapture());
}

void KorvanASIO2::CreateOutput(DWORD rate, DWORD bits, DWORD mode, DWORD channels) {
    constexpr const char* kName = "KorvanASIO2::CreateOutput";
    // The old client goes before a new one is opened, because WASAPI refuses a second exclusive
    // stream on an endpoint that is still held.
    m_session.outputClient.Reset();
    m_session.outputDevice.Reset();
    // No size outlives the stream it belonged to.
    m_session.outputHalfFrames = 0;
    if (!kv::wasapi::FindDefaultEndpoint(m_session.enumerator.Get(), eRender,
                                         m_session.outputDevice)) {
        // Without an endpoint the client stays empty and the half size 0, but outputFormat and
        // outputExclusiveResult keep their earlier values.
        return;
    }

    WORD validBits = 24;
    // An explicit 32 or 24 wins over the session's flags, and output24Bit wins over output16Bit.
    // With bits = 16, output24Bit set gives 24, output16Bit alone gives 16, and neither gives 24.
    if (bits == 32) {
        validBits = 32;
        KV_LOG(kName, "32bit");
    } else if (bits == 24 || m_session.output24Bit) {
        KV_LOG(kName, "24bit");
    } else if (m_session.output16Bit) {
        validBits = 16;
        KV_LOG(kName, "16bit");
    } else {
        KV_LOG(kName, "24bit");
    }
    MakeWaveFormatExtensible(m_session.outputFormat, static_cast<WORD>(channels), rate, validBits);
    KV_LOG(kName, "_OutputFrameSize=%d,driverSampleSize=%d",
           m_session.outputFormat.Format.wBitsPerSample / 8 * static_cast<int>(channels),
           (validBits + 7) / 8);

    m_codec.SetNonPcmMode(mode);

    ReloadPreferredMs(2);
    // One field serves both directions, so the later creation overwrites it.
    m_session.streamPreferredMs = ms_dwPreferred;
    kv::wasapi::StreamFields fields{m_session.outputDevice, m_session.outputClient,
                                    m_session.outputFormat, m_session.outputHalfFrames,
                                    m_session.outputMinTime};
    const kv::wasapi::ClientRequest request{
        kName, true, ms_dwPreferred, m_session.inputMinTime, m_Latency, m_session.inputHalfFrames};
    kv::wasapi::OpenExclusiveClient(request, fields);
    m_session.outputExclusiveResult = fields.result;
}

// Rereads the setting at each creation and replaces 0 in memory only, leaving the registry as it
// is: with whenZero = 2, a 0 becomes 2 and a 5 stays 5.
void KorvanASIO2::ReloadPreferredMs(DWORD whenZero) {
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms_dwPreferred);
    if (ms_dwPreferred == 0) {
        ms_dwPreferred = whenZero;
    }
}

void KorvanASIO2::CreateInput(DWORD rate) {
    constexpr const char* kName = "KorvanASIO2::CreateInput";
    m_session.inputClient.Reset();
    m_session.inputDevice.Reset();
    m_session.inputHalfFrames = 0;
    if (!kv::wasapi::FindDefaultEndpoint(m_session.enumerator.Get(), eCapture,
                                         m_session.inputDevice)) {
        return;
    }

    const auto channels = static_cast<WORD>(m_session.inputStreamChannels);
    // Capture asks for 16 bits whatever the output uses; only the rate comes from the caller.
    MakeWaveFormatExtensible(m_session.inputFormat, channels, rate, 16);
    KV_LOG(kName, "_InputFrameSize=%d,driverSampleSize=%d",
           m_session.inputFormat.Format.wBitsPerSample / 8 * channels, (16 + 7) / 8);

    ReloadPreferredMs(2);
    m_session.streamPreferredMs = ms_dwPreferred;
    kv::wasapi::StreamFields fields{m_session.inputDevice, m_session.inputClient,
                                    m_session.inputFormat, m_session.inputHalfFrames,
                                    m_session.inputMinTime};
    // Mirrors CreateOutput's request: false where that one passes true, and the output's values as
    // the other direction.
    const kv::wasapi::ClientRequest request{kName,          false,
                                            ms_dwPreferred, m_session.outputMinTime,
                                            m_Latency,      m_session.outputHalfFrames};
    kv::wasapi::OpenExclusiveClient(request, fields);
    m_session.inputExclusiveResult = fields.result;
}
