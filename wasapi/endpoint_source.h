#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

namespace kv::wasapi {

// Where the driver finds its audio endpoints. The production side is the
// system's MMDevice enumerator; tests hand the driver a virtual device here,
// since nothing on a build machine runs exclusive, event-driven streams.
class IEndpointSource {
public:
    virtual HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) = 0;

protected:
    ~IEndpointSource() = default;
};

// CoCreateInstance of the system's endpoint enumerator (CLSCTX_ALL).
IEndpointSource& SystemEndpointSource();

} // namespace kv::wasapi
