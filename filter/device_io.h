#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/device_system.h"

// One kernel-streaming audio filter interface of the maker's device.
struct FilterInfo {
    // As the system returned it, upper-cased once the list is complete.
    std::string DevicePath;
    // The "Device Parameters" FriendlyName; kept for diagnostics only.
    std::string FriendlyName;
    // Filter information id 0.
    std::int32_t Channels = 0;
    // Filter information id 1; only kFilterCapsCapture is interpreted.
    std::uint32_t Caps = 0;
};

// The maker's render filters, found once at construction, and the one
// function through which every private property request reaches them.
class CDeviceIO {
public:
    // Lists the filters; an empty list is a valid outcome.
    explicit CDeviceIO(kv::IDeviceSystem& devices);
    CDeviceIO(const CDeviceIO&) = delete;
    CDeviceIO& operator=(const CDeviceIO&) = delete;

    // The USB pass, then the HD Audio pass when the USB pass found nothing.
    // Non-zero when the list is not empty.
    int FindAudioFilters();
    int FindUsbAudioFilters();
    int FindHdAudioFilters();

    // Reads Channels and Caps of one filter; non-zero when both were read.
    int GetFilterCaps(const char* devicePath, FilterInfo& info);

    // The main filter's channel count, or 0 without a main filter.
    int GetMainDeviceChannels() const;

    // One get (KSPROPERTY_TYPE_GET) or set (KSPROPERTY_TYPE_SET) on filter
    // AsioDrvinfo[DeviceIndex], opened for this request only. Refused while
    // there is no main filter. Returns 1 when the kernel driver accepted it.
    int Property(int DeviceIndex, const GUID& set, ULONG flags, ULONG id, void* data, ULONG size);

    // Index into AsioDrvinfo, or -1 when no filter passed the main-filter test.
    std::int32_t MainDeviceIdx = -1;
    std::vector<FilterInfo> AsioDrvinfo;

private:
    struct PassRule;
    enum class NameRead { Read, Unreadable, Failed };

    int RunPass(const PassRule& rule);
    bool ChooseDevice(HDEVINFO set, const PassRule& rule, SP_DEVINFO_DATA& device);
    NameRead ReadDisplayName(HDEVINFO set, SP_DEVINFO_DATA& device, std::string& name);
    void CollectFilters(HDEVINFO set, SP_DEVINFO_DATA& device);
    bool ReadFriendlyName(const std::string& keyPath, std::string& name);
    void ChooseMainFilter(const PassRule& rule);

    // The request on an opened filter, through kv::filter::SendProperty.
    int Property(HANDLE filter, const GUID& set, ULONG flags, ULONG id, void* data, ULONG size);

    kv::IDeviceSystem& m_devices;
};

namespace kv::filter {

// The registry path of a filter interface's "Device Parameters" key, from
// its interface class and device path; false unless the path has exactly
// three "\"-separated parts (empty ones dropped).
bool ParametersKeyPath(const GUID& interfaceClass, const std::string& devicePath,
                       std::string& keyPath);

} // namespace kv::filter
