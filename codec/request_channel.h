#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/device_handles.h"
#include "platform/device_system.h"

// The system-wide mutex every process that talks to the codec shares.
inline constexpr char kCodecMutexName[] = "HDMONMUTEX";
// Another process may hold it for one request, never for seconds; a longer
// hold is a hung or hostile holder, and waiting on would hang the host.
inline constexpr DWORD kCodecMutexTimeoutMs = 2000;

enum { DevAudio = 0 };

// The request channel to the current codec's driver interface.
class DeviceIntr {
public:
    explicit DeviceIntr(kv::IDeviceSystem& devices) : mutex(devices), m_devices(devices) {}
    DeviceIntr(const DeviceIntr&) = delete;
    DeviceIntr& operator=(const DeviceIntr&) = delete;

    // Opens (or, as the first user, creates) the mutex and takes the path,
    // which must be shorter than MAX_PATH. The link is usable only when both
    // succeeded.
    bool Open(const char* interfacePath);

    // Takes the mutex for this holder; nested takes by the same holder do
    // not wait again, so one operation of several requests holds it
    // throughout. False (nothing to release) on a dead link, a time-out or a
    // failed wait.
    bool Acquire();
    void Release();
    bool Held() const { return m_holds > 0; }

    // The interface path opened for one request.
    HANDLE OpenPath() const;

    kv::DeviceMutex mutex;
    std::uint32_t m_linkStatus[1] = {0};
    char path[780] = {};

private:
    kv::IDeviceSystem& m_devices;
    int m_holds = 0;
};

// One hold of a channel's mutex for a scope; no channel holds nothing.
class ChannelHold {
public:
    explicit ChannelHold(DeviceIntr* channel)
        : m_channel(channel && channel->Acquire() ? channel : nullptr) {}
    ChannelHold(const ChannelHold&) = delete;
    ChannelHold& operator=(const ChannelHold&) = delete;
    ~ChannelHold() {
        if (m_channel) {
            m_channel->Release();
        }
    }
    bool Held() const { return m_channel != nullptr; }

private:
    DeviceIntr* m_channel;
};
