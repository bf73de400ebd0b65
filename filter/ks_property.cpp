#include "filter/ks_property.h"

#include "filter/private_properties.h"

namespace kv::filter {

bool SendProperty(kv::IDeviceSystem& devices, HANDLE device, const GUID& set, ULONG id, ULONG flags,
                  void* data, ULONG size, DWORD* returned) {
    KSPROPERTY request = MakePropertyHeader(set, id, flags);
    DWORD ignored = 0;
    return devices.DeviceIoControl(device, kIoctlKsProperty, &request, sizeof(request), data, size,
                                   returned ? returned : &ignored, nullptr) != FALSE;
}

} // namespace kv::filter
