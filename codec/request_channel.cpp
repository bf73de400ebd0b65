/*
 * Serialises codec requests between processes through one named mutex and opens the driver
 * interface for each request. Open has to succeed first, because it marks the link usable only
 * once both path and mutex are in place. Acquire waits for the outermost hold and merely counts
 * nested ones, and Release hands the mutex back when that count returns to zero.
 */
#include "codec/request_channel.h"

#include "log/debug_log.h"

#include <cstring>

bool DeviceIntr::Open(const char* interfacePath) {
    // The link is marked dead before the first check, so each early return leaves a channel that
    // Acquire refuses.
    m_linkStatus[DevAudio] = 0;
    path[0] = '\0';
    // A null path gets the length MAX_PATH and so fails the same test as a path without an end;
    // the longest accepted path has 259 characters.
    const std::size_t length = interfacePath ? strnlen(interfacePath, MAX_PATH) : MAX_PATH;
    if (length >= MAX_PATH) {
        CDebugLog::Print("ASIO DeviceIntr interface path has no end within %d bytes", MAX_PATH);
        return false;
    }
    std::memcpy(path, interfacePath, length + 1);

    // Waiting and releasing is all a user of the mutex does.
    constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    *mutex.Receive() = m_devices.OpenMutexA(kMutexRights, FALSE, kCodecMutexName);
    if (!mutex) {
        *mutex.Receive() = m_devices.CreateMutexA(nullptr, FALSE, kCodecMutexName);
    }
    if (!mutex) {
        CDebugLog::Print("ASIO DeviceIntr %s unavailable error=%lu", kCodecMutexName,
                         static_cast<unsigned long>(GetLastError()));
        return false;
    }
    m_linkStatus[DevAudio] = 1;
    return true;
}

bool DeviceIntr::Acquire() {
    if (m_linkStatus[DevAudio] == 0 || !mutex) {
        return false;
    }
    if (m_holds > 0) {
        ++m_holds;
        return true;
    }
    const DWORD waited = m_devices.WaitForSingleObject(mutex.Get(), kCodecMutexTimeoutMs);
    switch (waited) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_ABANDONED:
        // Its last holder died holding it; the codec itself is unharmed.
        CDebugLog::Print("ASIO DeviceIntr %s abandoned by its holder, taken over", kCodecMutexName);
        break;
    case WAIT_TIMEOUT:
        CDebugLog::Print("ASIO DeviceIntr %s still held elsewhere after %lu ms, request dropped",
                         kCodecMutexName, static_cast<unsigned long>(kCodecMutexTimeoutMs));
        return false;
    default:
        CDebugLog::Print("ASIO DeviceIntr wait for %s failed result=%lu error=%lu", kCodecMutexName,
                         static_cast<unsigned long>(waited),
                         static_cast<unsigned long>(GetLastError()));
        return false;
    }
    m_holds = 1;
    return true;
}

void DeviceIntr::Release() {
    // Two takes and two releases move the count 1, 2, 1, 0 and call ReleaseMutex once; a release
    // at 0 does nothing.
    if (m_holds > 0 && --m_holds == 0) {
        m_devices.ReleaseMutex(mutex.Get());
    }
}

HANDLE DeviceIntr::OpenPath() const {
    return m_devices.CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
}
