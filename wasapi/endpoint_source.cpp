#include "wasapi/endpoint_source.h"

namespace kv::wasapi {
namespace {

class SystemSource final : public IEndpointSource {
public:
    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
        return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(enumerator));
    }
};

} // namespace

IEndpointSource& SystemEndpointSource() {
    static SystemSource source;
    return source;
}

} // namespace kv::wasapi
