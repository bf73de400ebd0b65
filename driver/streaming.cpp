#include "driver/korvan_asio2.h"

// Streaming needs host buffers and open streams, which this build does not
// create yet.

ASIOError STDMETHODCALLTYPE KorvanASIO2::start() {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::stop() {
    return ASE_NotPresent;
}
