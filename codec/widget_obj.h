#pragma once

#include <windows.h>

#include <cstdint>

#include "codec/ioctl.h"
#include "platform/device_system.h"

// The port driver image handed to the loader: the resource that holds it,
// one pair for a process under WOW64 and one for the others.
struct ResourceDesc {
    std::uint16_t wResourceId;
    std::uint16_t wResourceIdWow64;
    char szResourceType[50];
    char szResourceTypeWow64[50];
};
static_assert(sizeof(ResourceDesc) == 104, "the port driver description");

// What codec access reads of the driver object's OS version record.
struct KvnOsInfo {
    int bWow64;
};

// The start-up checks of LoadKorvanIO.
enum : std::uint32_t {
    kKvnFindHDDriver = 1,
    kKvnLoadPortDriver = 2,
    kKvnFindCodecIoInterface = 4,
    kKvnFindUSBDriver = 8,
    kKvnAllChecks = 15,
};

// The driver object's codec access: the state and transport of IOCTL with
// the start-up, the choice of table entry and the non-PCM mode on top.
class Kvn_WidgetObj : public IOCTL {
public:
    explicit Kvn_WidgetObj(kv::IDeviceSystem& devices) : IOCTL(devices) {}

    // Runs the checks `flags` asks for, in the one order that keeps their
    // route flags; 1 when any of them found its route.
    int LoadKorvanIO(const KvnOsInfo& osInfo, std::uint32_t flags, const ResourceDesc& resources);
    int SelectDevice(int index) { return OpenDevice(index); }
    std::int32_t GetDevCount() const { return iKvnDevCount; }
};

// The non-PCM modes as the callers derive them from the stream's rate.
enum : std::uint32_t {
    kNonPcmModePcm = 0,
    kNonPcmModeDsd64 = 1,
    kNonPcmModeDsd128 = 2,
    kNonPcmMode176400 = 3, // needs nothing from the codec
    kNonPcmModeDsd256 = 4,
};

// Tells the current entry's codec driver the non-PCM mode; 1 when sent, or
// not needed (mode 3).
int PropertyOradelSetNonPCMMode(Kvn_WidgetObj& widget, std::uint32_t mode);
