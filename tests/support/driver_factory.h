#pragma once

#include "driver/korvan_asio2.h"

namespace kv::test {

// A driver object made as the class factory makes it, over `endpoints` and,
// when given, `devices` instead of the system's; it holds one reference, which
// NonDelegatingRelease gives back.
inline KorvanASIO2* MakeDriver(kv::wasapi::IEndpointSource& endpoints,
                               kv::IDeviceSystem* devices = nullptr) {
    DriverSeams seams = DriverSeams::System();
    seams.endpoints = &endpoints;
    if (devices) {
        seams.devices = devices;
    }
    auto* driver = new KorvanASIO2(nullptr, seams);
    driver->NonDelegatingAddRef();
    return driver;
}

} // namespace kv::test
