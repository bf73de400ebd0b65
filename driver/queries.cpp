#include "driver/korvan_asio2.h"

#include "driver/driver_clsid.h"
#include "kv_version.h"

#include <cstdio>

void STDMETHODCALLTYPE KorvanASIO2::getDriverName(char* name) {
    if (name) {
        std::snprintf(name, 32, "%s", kDriverName);
    }
}

std::int32_t STDMETHODCALLTYPE KorvanASIO2::getDriverVersion() {
    return KV_VERSION_MAJOR;
}

void STDMETHODCALLTYPE KorvanASIO2::getErrorMessage(char* string) {
    if (string) {
        std::snprintf(string, 128, "%s", m_ErrorMessage);
    }
}

// The queries below answer from the probed device and the open streams, which
// this build does not have yet: they report the driver as not present.

ASIOError STDMETHODCALLTYPE KorvanASIO2::getChannels(std::int32_t*, std::int32_t*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getLatencies(std::int32_t*, std::int32_t*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getBufferSize(std::int32_t*, std::int32_t*, std::int32_t*,
                                                       std::int32_t*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::canSampleRate(ASIOSampleRate) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getSampleRate(ASIOSampleRate*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getClockSources(ASIOClockSource*, std::int32_t*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::setClockSource(std::int32_t) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getSamplePosition(ASIOSamples*, ASIOTimeStamp*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::getChannelInfo(ASIOChannelInfo*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::outputReady() {
    return ASE_NotPresent;
}
