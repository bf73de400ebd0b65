#pragma once

#include <windows.h>
#include <setupapi.h>

#include <utility>

#include "platform/device_system.h"

namespace kv {

// Owns one thing a device system handed out and gives it back to that same
// system, on every path. Move-only. Traits give the "none" value, what counts
// as valid and how the system releases it.
template <typename Traits> class DeviceOwned {
public:
    using Handle = typename Traits::Handle;

    DeviceOwned() = default;
    explicit DeviceOwned(IDeviceSystem& devices) : m_devices(&devices) {}
    DeviceOwned(IDeviceSystem& devices, Handle handle) : m_devices(&devices), m_handle(handle) {}
    DeviceOwned(const DeviceOwned&) = delete;
    DeviceOwned& operator=(const DeviceOwned&) = delete;
    DeviceOwned(DeviceOwned&& other) noexcept
        : m_devices(other.m_devices), m_handle(std::exchange(other.m_handle, Traits::None())) {}
    DeviceOwned& operator=(DeviceOwned&& other) noexcept {
        if (this != &other) {
            Reset();
            m_devices = other.m_devices;
            m_handle = std::exchange(other.m_handle, Traits::None());
        }
        return *this;
    }
    ~DeviceOwned() { Reset(); }

    Handle Get() const { return m_handle; }
    bool Valid() const { return Traits::IsValid(m_handle); }
    explicit operator bool() const { return Valid(); }

    // The slot for an out parameter of the system this owner was made for;
    // whatever it held is released first.
    Handle* Receive() {
        Reset();
        return &m_handle;
    }

    void Reset() {
        const Handle old = std::exchange(m_handle, Traits::None());
        if (Traits::IsValid(old) && m_devices) {
            Traits::Release(*m_devices, old);
        }
    }

private:
    IDeviceSystem* m_devices = nullptr;
    Handle m_handle = Traits::None();
};

struct DeviceInfoListTraits {
    using Handle = HDEVINFO;
    static HDEVINFO None() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HDEVINFO set) { return set != nullptr && set != INVALID_HANDLE_VALUE; }
    static void Release(IDeviceSystem& devices, HDEVINFO set) {
        devices.SetupDiDestroyDeviceInfoList(set);
    }
};

// CreateFileA answers INVALID_HANDLE_VALUE; other handle makers answer null.
// Neither is a handle, so neither is ever closed.
struct DeviceFileTraits {
    using Handle = HANDLE;
    static HANDLE None() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Release(IDeviceSystem& devices, HANDLE handle) { devices.CloseHandle(handle); }
};

struct DeviceRegKeyTraits {
    using Handle = HKEY;
    static HKEY None() { return nullptr; }
    static bool IsValid(HKEY key) { return key != nullptr; }
    static void Release(IDeviceSystem& devices, HKEY key) { devices.RegCloseKey(key); }
};

// Mutex handles come back null on failure.
struct DeviceMutexTraits {
    using Handle = HANDLE;
    static HANDLE None() { return nullptr; }
    static bool IsValid(HANDLE handle) {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Release(IDeviceSystem& devices, HANDLE handle) { devices.CloseHandle(handle); }
};

struct DeviceServiceTraits {
    using Handle = SC_HANDLE;
    static SC_HANDLE None() { return nullptr; }
    static bool IsValid(SC_HANDLE handle) { return handle != nullptr; }
    static void Release(IDeviceSystem& devices, SC_HANDLE handle) {
        devices.CloseServiceHandle(handle);
    }
};

using DeviceInfoList = DeviceOwned<DeviceInfoListTraits>;
using DeviceMutex = DeviceOwned<DeviceMutexTraits>;
using DeviceService = DeviceOwned<DeviceServiceTraits>;
using DeviceFile = DeviceOwned<DeviceFileTraits>;
using DeviceRegKey = DeviceOwned<DeviceRegKeyTraits>;

// Owns a LocalAlloc block (the buffers of the SetupAPI size-then-fill calls).
class LocalBuffer {
public:
    LocalBuffer() = default;
    LocalBuffer(const LocalBuffer&) = delete;
    LocalBuffer& operator=(const LocalBuffer&) = delete;
    ~LocalBuffer() { Reset(); }

    // Replaces the block with a zero-filled one; false (and empty) when the
    // allocation fails.
    bool Allocate(SIZE_T bytes) {
        Reset();
        m_block = LocalAlloc(LPTR, bytes);
        m_bytes = m_block ? bytes : 0;
        return m_block != nullptr;
    }
    void Reset() {
        if (m_block) {
            LocalFree(m_block);
        }
        m_block = nullptr;
        m_bytes = 0;
    }
    template <typename T> T* As() const { return static_cast<T*>(m_block); }
    SIZE_T Bytes() const { return m_bytes; }

private:
    HLOCAL m_block = nullptr;
    SIZE_T m_bytes = 0;
};

} // namespace kv
