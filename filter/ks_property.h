#pragma once

#include <windows.h>

#include "platform/device_system.h"

namespace kv::filter {

// The one place a kernel-streaming property request is sent, for the
// filters and for codec access alike: IOCTL_KS_PROPERTY on `device` through
// the device seam, its header made of `set`, `id` and `flags`, `data` the
// value in (KSPROPERTY_TYPE_SET) or out (KSPROPERTY_TYPE_GET). `returned`,
// when given, gets the bytes the driver wrote. False, with the seam's last
// error, when the driver refused it.
bool SendProperty(kv::IDeviceSystem& devices, HANDLE device, const GUID& set, ULONG id, ULONG flags,
                  void* data, ULONG size, DWORD* returned);

} // namespace kv::filter
