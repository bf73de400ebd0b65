#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "codec/codec_protocol.h"
#include "codec/kvn_dev_info.h"
#include "codec/request_channel.h"
#include "platform/device_system.h"

// Codec access: the table of codecs the machine's drivers serve, the current
// entry, and the transport that carries HD Audio verbs to the current codec
// through the driver that serves it, under the system-wide mutex.
class IOCTL {
public:
    explicit IOCTL(kv::IDeviceSystem& devices);
    ~IOCTL();
    IOCTL(const IOCTL&) = delete;
    IOCTL& operator=(const IOCTL&) = delete;

    // Makes entry `index` current and opens a fresh request channel for it.
    // 0 (nothing changed) for an entry out of range, not reached through a
    // driver or with an unterminated path; 0 as well when the mutex could not
    // be had, leaving a channel that refuses every request.
    int OpenDevice(int index);

    // One verb to the current codec, bridged for a bridged entry.
    int SendCodecVerb(std::uint32_t verb);
    // One verb through the current entry's own driver route.
    int PostVerb(std::uint32_t verb);
    // Response to the last verb of a non-bridged entry; 0 when none.
    std::uint32_t ReadCodecResponse();
    // The same, false when no response could be read: a lost answer is not a
    // response of 0.
    bool ReadCodecResponse(std::uint32_t& response);

    // Sends a 4-bit verb and returns bits loBit..hiBit of its response; the
    // verb and its response are one hold of the mutex. `ok` is 1 only when
    // the verb went out and its response came back.
    std::uint32_t CodecVerbField(std::uint8_t cad, std::uint8_t nid, std::uint8_t verbId4,
                                 std::uint16_t payload16, std::uint32_t* ok, std::uint8_t hiBit,
                                 std::uint8_t loBit);

    // One processing coefficient of a node of the current codec.
    int ReadCoef(std::uint8_t nid, std::uint16_t index, std::uint32_t* value);
    int WriteCoef(std::uint8_t nid, std::uint16_t index, std::uint16_t value);
    // A verb for the codec behind the current one, through the coefficient
    // mailbox of node 0x20; the response lands in dwBridgeResponse.
    int MailboxVerb(std::uint32_t verb);

    // One kernel-streaming property request (`set`, `id`, `flags`, the value
    // in or out) on the channel, for a maker-driver entry and for the USB
    // driver.
    int KvnDevIOCtl(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                    DWORD* returned);
    int USBDevIOCtl(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                    DWORD* returned);
    // Verb and response through the USB driver, in one hold of the mutex.
    int USBCodecVerb(std::uint32_t verb, std::uint32_t* response);
    // One IOCTL_KVN_BRIDGE_VERB request of `count` 16-byte records.
    int BridgeVerbIOCtl(DWORD count, void* records);

    // Closes the channel and the port driver's device.
    void ReleaseIOCTL();

    // Driver detection: which routes to a codec exist. InitIOCTL clears every
    // route flag, so the two other checks follow it.
    int InitIOCTL(std::uint16_t resourceId, const char* resourceType, int findHD, int loadPort);
    int FindKvHDADevice(char* deviceId, char* parentId, char* interfacePath, char* description);
    // The first device instance whose ID holds `search` with a "wave" audio
    // interface; `path` holds MAX_PATH characters.
    int FindHDAudioInterface(const wchar_t* search, wchar_t* path);
    int FindCodecIoInterface();
    int FindKvnUSBDriver();

    // The codec table search, once, after detection.
    void SearchHDACodec();
    void ResetDevInfo();
    void SearchHDACodecByKvnHDA();
    int GetCodecAddressWithHDADrv(const KvnDevInfoEntry& entry);
    void SearchHDACodecByKvnUSBAud();
    void MergeDevInfo();
    void SearchBridgedCodec();

    // The channel, replaced by OpenDevice and by the table searches.
    DeviceIntr* ReplaceChannel(const char* interfacePath);
    void CloseChannel();
    DeviceIntr* Channel() const { return m_pDeviceIntr.get(); }

    // The codec address the driver reported when the entry was opened.
    std::uint8_t DrvCodecAddress() const { return static_cast<std::uint8_t>(DrvCodecInfo[0]); }

    KvnDevInfoEntry KvnDevInfo[kv::codec::kMaxCodecs] = {};
    std::int32_t iKvnDevCount = 0;
    std::int32_t iCurDevIndex = 0;
    std::uint32_t bDriverMode = 0;
    std::uint32_t fKvlHDDrvExist = 0;
    std::uint32_t fKvportRunning = 0;
    std::uint32_t fKvnUSBDrvExist = 0;
    std::uint32_t DrvCodecInfo[2] = {};
    std::uint32_t dwDrvResponse = 0;
    std::uint32_t dwBridgeResponse = 0;
    std::uint32_t fKvnIfaceExist = 0;
    KvnDevInfoEntry KvnDrvDevInfo[kv::codec::kMaxCodecs] = {};
    std::int32_t iKvnDrvDevCount = 0;
    std::uint32_t iCodecAdr = 0;
    // What FindKvHDADevice found, for the log only.
    char szDeviceID[MAX_PATH] = {};
    char szParentID[MAX_PATH] = {};
    char szDriverInterface[MAX_PATH] = {};
    char szDeviceDesc[MAX_PATH] = {};

protected:
    kv::IDeviceSystem& m_devices;

private:
    const KvnDevInfoEntry* CurrentEntry() const;
    bool Routable(const KvnDevInfoEntry& entry) const;
    // The locked request of a private control code: the mutex (unless
    // already held), a fresh open of the channel path, one DeviceIoControl,
    // the close.
    int LockedRequest(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* returned);
    // The same for a kernel-streaming property.
    int LockedProperty(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                       DWORD* returned);
    // Open, DeviceIoControl of a private control code (codec_protocol.h) and
    // close, for a caller that holds the mutex or has reason not to take it.
    int Transmit(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    // The same for a property: every kernel-streaming property request of
    // codec access goes through here, on to kv::filter::SendProperty.
    int TransmitProperty(const GUID& set, ULONG id, ULONG flags, void* value, DWORD valueSize,
                         DWORD* returned);
    // What those share: a live link and the mutex, for the locked ones; the
    // open of the channel path, `send` on it, the log of a failure, the close.
    template <class Send> int Locked(Send send);
    template <class Send> int OnChannel(DWORD code, DWORD* returned, Send send);
    // The codec address the channel's driver reports (byte 0 of the answer);
    // false when it gives none.
    bool QueryCodecAddress(std::uint8_t (&answer)[kv::codec::kCodecAddressBytes]);
    int ClassDriverVerb(std::uint32_t verb);
    int PropertyVerb(bool usb, ULONG flags, std::uint32_t* value, DWORD* returned);
    void SendTrailingSubsystemReads();
    // The first audio interface of the first device instance whose ID holds
    // `search`, and whose path holds `marker` unless that is null.
    int FindAudioInterface(const wchar_t* search, const wchar_t* marker, wchar_t* path);
    // One HD Audio function device into `entry`; false when it is skipped.
    bool TakeHDADevice(HDEVINFO set, SP_DEVINFO_DATA& device, KvnDevInfoEntry& entry);
    // One device of the maker's USB audio driver into `entry`.
    bool TakeUSBDevice(HDEVINFO set, SP_DEVINFO_DATA& device, KvnDevInfoEntry& entry);
    // The codec behind bridge-host entry `host` into `bridged`.
    bool ProbeBridgedCodec(const KvnDevInfoEntry& host, int& bridgeFound, KvnDevInfoEntry& bridged);

    std::unique_ptr<DeviceIntr> m_pDeviceIntr;
};
