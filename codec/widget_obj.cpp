#include "codec/widget_obj.h"

#include "codec/codec_protocol.h"
#include "filter/private_properties.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

int Kvn_WidgetObj::LoadKorvanIO(const KvnOsInfo& osInfo, std::uint32_t flags,
                                const ResourceDesc& resources) {
    constexpr const char* kName = "Kvn_WidgetObj::LoadKorvanIO";
    const int findHD = (flags & kKvnFindHDDriver) ? 1 : 0;
    const int loadPort = (flags & kKvnLoadPortDriver) ? 1 : 0;
    int r1 = 0;
    if (osInfo.bWow64) {
        r1 = InitIOCTL(resources.wResourceIdWow64, resources.szResourceTypeWow64, findHD, loadPort);
    } else {
        KV_LOG(kName);
        r1 = InitIOCTL(resources.wResourceId, resources.szResourceType, findHD, loadPort);
        KV_LOG(kName, "fKvportRunning=%d,fKvlHDDrvExist=%d,bResult=%d",
               static_cast<int>(fKvportRunning), static_cast<int>(fKvlHDDrvExist), r1);
    }
    KV_LOG(kName, "bKvnKvpIOWork=%d", r1);
    int r2 = 0;
    if (flags & kKvnFindCodecIoInterface) {
        r2 = FindCodecIoInterface();
        KV_LOG(kName, "bKvnKvpIOWork=%d", r1);
    }
    int r3 = 0;
    if (flags & kKvnFindUSBDriver) {
        r3 = FindKvnUSBDriver();
        KV_LOG(kName, "bUSBIOWork=%d", r3);
    }
    const int bResult = (r1 || r2 || r3) ? 1 : 0;
    KV_LOG(kName, "bResult=%d", bResult);
    return bResult;
}

int PropertyOradelSetNonPCMMode(Kvn_WidgetObj& widget, std::uint32_t mode) {
    CDebugLog::Print("ASIO PropertyOradelSetNonPCMMode mode=%d", static_cast<int>(mode));
    if (mode == kNonPcmMode176400) {
        return 1;
    }
    std::uint32_t value = mode;
    DWORD returned = 0;
    return widget.KvnDevIOCtl(kv::codec::KSPROPSETID_PrivateNonPCM,
                              kv::codec::KSPROPERTY_PRIVATE_NONPCM_MODE, KSPROPERTY_TYPE_SET,
                              &value, sizeof(value), &returned);
}
