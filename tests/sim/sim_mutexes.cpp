#include "tests/sim/sim_mutexes.h"

namespace kv::sim {
using namespace detail;

SimMutex& SimMutexes::Mutex(const std::string& name) {
    return m_mutexes[Lower(name)];
}

void SimMutexes::HoldMutexElsewhere(const std::string& name, DWORD milliseconds) {
    SimMutex& mutex = Mutex(name);
    mutex.exists = true;
    if (milliseconds == INFINITE) {
        mutex.heldElsewhereForever = true;
    } else {
        mutex.heldElsewhereUntil = m_now + milliseconds;
    }
}

bool SimMutexes::OwnsMutex(const std::string& name) const {
    const auto found = m_mutexes.find(Lower(name));
    return found != m_mutexes.end() && found->second.ownership > 0;
}

HANDLE SimMutexes::OpenMutexA(DWORD access, BOOL, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SimMutex& mutex = Mutex(name);
    mutex.lastOpenAccess = access;
    if (!mutex.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::uintptr_t token = m_handles.Next();
    m_open[token] = MutexHandle{Lower(name), access};
    return reinterpret_cast<HANDLE>(token);
}

HANDLE SimMutexes::CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SimMutex& mutex = Mutex(name);
    if (mutex.createError != 0) {
        SetLastError(mutex.createError);
        return nullptr;
    }
    const bool existed = mutex.exists;
    mutex.exists = true;
    const std::uintptr_t token = m_handles.Next();
    m_open[token] = MutexHandle{Lower(name), MUTEX_ALL_ACCESS};
    if (initialOwner && !existed) {
        ++mutex.ownership;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(token);
}

DWORD SimMutexes::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto open = m_open.find(Token(handle));
    if (open == m_open.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SimMutex& mutex = m_mutexes[open->second.name];
    DWORD result = WAIT_OBJECT_0;
    if ((open->second.access & SYNCHRONIZE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        result = WAIT_FAILED;
    } else if (mutex.waitError != 0) {
        SetLastError(mutex.waitError);
        result = WAIT_FAILED;
    } else if (mutex.ownership == 0 && mutex.abandoned) {
        mutex.abandoned = false;
        result = WAIT_ABANDONED;
    } else if (mutex.ownership == 0 &&
               (mutex.heldElsewhereForever || mutex.heldElsewhereUntil > m_now)) {
        const DWORD remaining = mutex.heldElsewhereUntil - m_now;
        if (milliseconds == INFINITE && mutex.heldElsewhereForever) {
            // A real process would hang here for good; the simulation notes
            // it as a failed wait so that the test can see it.
            mutex.waits.push_back(SimWait{milliseconds, WAIT_FAILED});
            SetLastError(ERROR_POSSIBLE_DEADLOCK);
            return WAIT_FAILED;
        }
        if (mutex.heldElsewhereForever || milliseconds < remaining) {
            m_now += milliseconds;
            result = WAIT_TIMEOUT;
        } else {
            m_now = mutex.heldElsewhereUntil;
        }
    }
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        ++mutex.ownership;
    }
    mutex.waits.push_back(SimWait{milliseconds, result});
    return result;
}

BOOL SimMutexes::ReleaseMutex(HANDLE handle) {
    const auto open = m_open.find(Token(handle));
    if (open == m_open.end()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    SimMutex& mutex = m_mutexes[open->second.name];
    if ((open->second.access & MUTEX_MODIFY_STATE) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (mutex.ownership == 0) {
        return Fail(ERROR_NOT_OWNER);
    }
    if (--mutex.ownership == 0 && mutex.neighbour) {
        mutex.neighbour();
    }
    return TRUE;
}

int SimMutexes::OpenHandles() const {
    return static_cast<int>(m_open.size());
}

bool SimMutexes::Close(HANDLE handle) {
    return m_open.erase(Token(handle)) != 0;
}

} // namespace kv::sim
