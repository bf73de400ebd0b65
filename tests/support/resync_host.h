#pragma once

#include "driver/asio.h"

#include <atomic>
#include <cstdint>

namespace kv::test {

// asioMessage as a host that takes resync requests answers it: each request
// is a gap the driver counted, added to `resyncs`.
inline std::int32_t AnswerAsResyncHost(std::int32_t selector, std::int32_t value,
                                       std::atomic<int>& resyncs) {
    if (selector == kAsioSelectorSupported) {
        return value == kAsioResyncRequest ? 1 : 0;
    }
    if (selector == kAsioResyncRequest) {
        ++resyncs;
        return 1;
    }
    return 0;
}

} // namespace kv::test
