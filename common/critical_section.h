#pragma once

#include <windows.h>

namespace kv {

// A Win32 critical section owned by its object: made in the constructor,
// deleted in the destructor. Recursive, as every critical section is.
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&m_section); }
    ~CriticalSection() { DeleteCriticalSection(&m_section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { EnterCriticalSection(&m_section); }
    bool TryEnter() { return TryEnterCriticalSection(&m_section) != FALSE; }
    void Leave() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Holds a critical section for a scope. `tryOnly`: takes it only if nobody
// else holds it, and then Held() says whether it did.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section, bool tryOnly = false)
        : m_section(section) {
        if (tryOnly) {
            m_held = section.TryEnter();
        } else {
            section.Enter();
            m_held = true;
        }
    }
    ~CriticalSectionLock() {
        if (m_held) {
            m_section.Leave();
        }
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    bool Held() const { return m_held; }

private:
    CriticalSection& m_section;
    bool m_held = false;
};

} // namespace kv
