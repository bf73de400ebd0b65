#pragma once

#include "wasapi/endpoint_source.h"
#include "tests/virtual_device/virtual_audio_system.h"

namespace kv::vad {

// Hands the driver the virtual device's enumerator where it would create the
// system's.
class VirtualEndpointSource final : public kv::wasapi::IEndpointSource {
public:
    explicit VirtualEndpointSource(VirtualAudioSystem& system) : m_system(system) {}

    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
        return m_system.CreateEnumerator(enumerator);
    }

private:
    VirtualAudioSystem& m_system;
};

} // namespace kv::vad
