#include "filter/device_io.h"

#include "platform/device_handles.h"
#include "filter/ks_property.h"
#include "filter/private_properties.h"
#include "log/log_macro.h"

#include <cstdio>
#include <cstring>

namespace kv::filter {

// Braces, 32 digits and four hyphens make 38 characters, so 39 bytes just hold the text and its
// zero. Taking the array by reference keeps sizeof(out) at 39; a plain pointer would give the
// pointer's size.
void FormatGuid(const GUID& guid, char (&out)[kGuidTextBytes]) {
    std::snprintf(out, sizeof(out), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
}

} // namespace kv::filter

namespace {

// Both share flags let other handles to the same filter stay open. Without FILE_FLAG_OVERLAPPED
// the handle is synchronous, which is why the request below can pass a null OVERLAPPED.
HANDLE OpenFilter(kv::IDeviceSystem& devices, const char* path) {
    return devices.CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
}

} // namespace

CDeviceIO::CDeviceIO(kv::IDeviceSystem& devices) : m_devices(devices) {
    MainDeviceIdx = -1;
    AsioDrvinfo.clear();
    // The result is not needed: with an empty list the channel count reads 0 and indexed requests
    // are refused.
    FindAudioFilters();
}

int CDeviceIO::GetMainDeviceChannels() const {
    if (MainDeviceIdx < 0 || static_cast<std::size_t>(MainDeviceIdx) >= AsioDrvinfo.size()) {
        return 0;
    }
    return AsioDrvinfo[static_cast<std::size_t>(MainDeviceIdx)].Channels;
}

int CDeviceIO::GetFilterCaps(const char* devicePath, FilterInfo& info) {
    kv::DeviceFile filter(m_devices, OpenFilter(m_devices, devicePath));
    if (!filter) {
        KV_LOG("CDeviceIO::GetFilterCaps", "open %s failed error=%lu", devicePath,
               static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    int ok = Property(filter.Get(), kv::filter::KSPROPSETID_PrivateFilterInfo, KSPROPERTY_TYPE_GET,
                      kv::filter::kPropertyFilterChannels, &info.Channels, sizeof(info.Channels));
    if (ok) {
        ok = Property(filter.Get(), kv::filter::KSPROPSETID_PrivateFilterInfo, KSPROPERTY_TYPE_GET,
                      kv::filter::kPropertyFilterCaps, &info.Caps, sizeof(info.Caps));
    }
    // Render filters of the USB device report the capture bit too; their
    // path, as the system spells it, tells them apart.
    if (std::strstr(devicePath, "WAVEOUT")) {
        info.Caps &= ~kv::filter::kFilterCapsCapture;
    }
    return ok;
}

int CDeviceIO::Property(int DeviceIndex, const GUID& set, ULONG flags, ULONG id, void* data,
                        ULONG size) {
    const bool outOfRange =
        DeviceIndex < 0 || static_cast<std::size_t>(DeviceIndex) >= AsioDrvinfo.size();
    KV_LOG("CDeviceIO::Property", "MainDeviceIdx=%d, DeviceIndex >= AsioDrvinfo.size()=%d",
           static_cast<int>(MainDeviceIdx), outOfRange ? 1 : 0);
    if (MainDeviceIdx < 0 || outOfRange) {
        return 0;
    }
    const FilterInfo& record = AsioDrvinfo[static_cast<std::size_t>(DeviceIndex)];
    KV_LOG("CDeviceIO::Property", "AsioDrvinfo[DeviceIndex].DevicePath.c_str()=%s",
           record.DevicePath.c_str());

    const HANDLE opened = OpenFilter(m_devices, record.DevicePath.c_str());
    kv::DeviceFile filter(m_devices, opened);
    if (!filter) {
        KV_LOG("CDeviceIO::Property", "hFilter=%x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(opened)));
        return 0;
    }
    return Property(filter.Get(), set, flags, id, data, size);
}

int CDeviceIO::Property(HANDLE filter, const GUID& set, ULONG flags, ULONG id, void* data,
                        ULONG size) {
    DWORD returned = 0;
    if (!kv::filter::SendProperty(m_devices, filter, set, id, flags, data, size, &returned)) {
        const DWORD error = GetLastError();
        char setText[kv::filter::kGuidTextBytes];
        kv::filter::FormatGuid(set, setText);
        KV_LOG("CDeviceIO::Property", "set=%s id=%lu flags=%lu failed error=%lu", setText,
               static_cast<unsigned long>(id), static_cast<unsigned long>(flags),
               static_cast<unsigned long>(error));
        return 0;
    }
    // A short answer is accepted: the rest of the buffer stays as the
    // caller filled it. Worth a line when hunting a kernel driver mismatch.
    if ((flags & KSPROPERTY_TYPE_GET) && returned < size) {
        char setText[kv::filter::kGuidTextBytes];
        kv::filter::FormatGuid(set, setText);
        KV_LOG("CDeviceIO::Property", "set=%s id=%lu returned %lu of %lu bytes", setText,
               static_cast<unsigned long>(id), static_cast<unsigned long>(returned),
               static_cast<unsigned long>(size));
    }
    return 1;
}
