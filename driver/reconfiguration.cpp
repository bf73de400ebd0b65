#include "driver/korvan_asio2.h"

#include "log/debug_log.h"

#include <cstring>

// The host's choice between PCM and DSD, and (not built yet) rate switching,
// which rebuilds the streams and tells the codec its mode.

ASIOError STDMETHODCALLTYPE KorvanASIO2::setSampleRate(ASIOSampleRate) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::future(std::int32_t selector, void* opt) {
    CDebugLog::Print("%s %d %d", "KorvanASIO2::future", __LINE__, selector);
    switch (selector) {
    case kAsioSetIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        // Only the format type is the host's to set; the rest of the record
        // is reserved and neither read nor written.
        ASIOIoFormatType type = kASIOPCMFormat;
        std::memcpy(&type, opt, sizeof(type));
        m_bDSDMode = type == kASIODSDFormat ? 1 : 0;
        CDebugLog::Print("%s %d %d", "KorvanASIO2::SetDSDMode", __LINE__, m_bDSDMode);
        return ASE_SUCCESS;
    }
    case kAsioGetIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        const ASIOIoFormatType type = m_bDSDMode ? kASIODSDFormat : kASIOPCMFormat;
        std::memcpy(opt, &type, sizeof(type));
        return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}
