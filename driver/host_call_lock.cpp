// The lock of the host's calls (see KorvanASIO2::HostCallLock).

#include "driver/korvan_asio2.h"

#include "log/log_macro.h"

KorvanASIO2::HostCallLock::HostCallLock(KorvanASIO2& driver) : m_driver(driver) {
    if (!driver.OnStreamingThread()) {
        driver.m_hostCalls.Enter();
        m_held = true;
        return;
    }
    // On the streaming thread, inside the host's callback: a holder that
    // waits for this thread would wait in vain, so this call goes on without
    // the lock then; any other holder is out of the way within its call,
    // and one that is not by the bound is taken for one that waits.
    constexpr ULONGLONG kBoundMs = 2000;
    const ULONGLONG begin = GetTickCount64();
    for (;;) {
        if (driver.m_hostCalls.TryEnter()) {
            m_held = true;
            return;
        }
        if (driver.m_nThreadWaits.load() != 0) {
            return;
        }
        if (GetTickCount64() - begin > kBoundMs) {
            KV_LOG("KorvanASIO2::HostCallLock", "lock still held, going on without it");
            return;
        }
        Sleep(1);
    }
}

KorvanASIO2::HostCallLock::~HostCallLock() {
    if (m_held) {
        m_driver.m_hostCalls.Leave();
    }
}
