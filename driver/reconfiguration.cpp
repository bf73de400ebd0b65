#include "driver/korvan_asio2.h"

// Rate switching and the DSD I/O format act on open streams and the codec,
// which this build does not have yet.

ASIOError STDMETHODCALLTYPE KorvanASIO2::setSampleRate(ASIOSampleRate) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::future(std::int32_t, void*) {
    return ASE_NotPresent;
}
