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

// Holds a critical section for its scope.
class CriticalSectionHold {
public:
    explicit CriticalSectionHold(CriticalSection& section) : m_section(section) {
        m_section.Enter();
    }
    ~CriticalSectionHold() { m_section.Leave(); }
    CriticalSectionHold(const CriticalSectionHold&) = delete;
    CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

private:
    CriticalSection& m_section;
};

} // namespace kv
