#include "driver/korvan_asio2.h"

// Host double buffers need open streams; without them there is nothing to
// size the buffers by.

ASIOError STDMETHODCALLTYPE KorvanASIO2::createBuffers(ASIOBufferInfo*, std::int32_t, std::int32_t,
                                                       ASIOCallbacks*) {
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::disposeBuffers() {
    return ASE_NotPresent;
}
