#include "driver/codec_access.h"

#include "driver/rate_plan.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

#include <exception>

namespace {

constexpr std::uint8_t kConverterNode = 2;
constexpr std::uint8_t kGetConverterFormat = 0xA;
constexpr std::uint8_t kWholeResponse = 255;

} // namespace

void CodecAccess::Start(kv::IDeviceSystem* devices, int wow64) {
    constexpr const char* kName = "KorvanASIO2::Init_KVL_IOCTL";
    int loaded = 0;
    try {
        if (devices) {
            m_widget = std::make_unique<Kvn_WidgetObj>(*devices);
            const ResourceDesc resources = {129, 130, "KVPORT", "KVPORT64"};
            loaded = m_widget->LoadKorvanIO(KvnOsInfo{wow64}, kKvnAllChecks, resources);
            if (loaded) {
                m_widget->SearchHDACodec();
            }
        }
    } catch (const std::exception&) {
        loaded = 0;
        if (m_widget) {
            m_widget->ResetDevInfo();
        }
    }
    if (!loaded) {
        KV_LOG(kName, "LoadKorvanIO false");
        return;
    }
    KV_LOG(kName, "KVL_IOCTL count=%d", static_cast<int>(m_widget->GetDevCount()));
}

void CodecAccess::Stop() {
    if (m_widget) {
        m_widget->ReleaseIOCTL();
        m_widget.reset();
    }
}

bool CodecAccess::Select(std::int32_t index) {
    return m_widget && m_widget->SelectDevice(static_cast<int>(index));
}

std::uint32_t CodecAccess::ConverterFormat(bool& answered) {
    answered = false;
    if (!m_widget) {
        return 0;
    }
    std::uint32_t ok = 0;
    const std::uint32_t response =
        m_widget->CodecVerbField(m_widget->DrvCodecAddress(), kConverterNode, kGetConverterFormat,
                                 0, &ok, kWholeResponse, kWholeResponse);
    answered = ok != 0;
    return response;
}

void CodecAccess::SetNonPcmMode(DWORD mode) {
    // Mode 3 sends nothing, so the codec keeps the mode it had. Any other is
    // remembered whether or not it got through: a request that failed may
    // still have reached the driver.
    if (mode == kNonPcmMode176400 && kv::rate::IsDsdMode(m_lastNonPcmMode)) {
        // The 176400 Hz mode sends nothing, which would leave the codec in
        // DSD while PCM plays.
        mode = kNonPcmModePcm;
    }
    if (mode != kNonPcmMode176400) {
        m_lastNonPcmMode = mode;
    }
    if (!m_widget) {
        CDebugLog::Print("ASIO PropertyOradelSetNonPCMMode mode=%d", static_cast<int>(mode));
        return;
    }
    // The result is not looked at: the stream opens either way.
    PropertyOradelSetNonPCMMode(*m_widget, mode);
}
