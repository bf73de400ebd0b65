#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/sim_handles.h"

// Named mutexes shared with other processes, and their waits on a simulated
// clock that moves only when a wait does.

namespace kv::sim {

struct SimWait {
    DWORD timeout;
    DWORD result;
};

struct SimMutex {
    bool exists = false;
    // Another process holds it until this simulated time (ms).
    DWORD heldElsewhereUntil = 0;
    bool heldElsewhereForever = false;
    // Its other holder died holding it: the next wait takes it over.
    bool abandoned = false;
    // Every wait fails with this error.
    DWORD waitError = 0;
    // CreateMutexA fails with this error.
    DWORD createError = 0;
    // Another process's work, done whenever this process lets the mutex go.
    std::function<void()> neighbour;

    std::vector<SimWait> waits;
    // This process's hold count.
    int ownership = 0;
    DWORD lastOpenAccess = 0;
};

class SimMutexes {
public:
    explicit SimMutexes(SimHandles& handles) : m_handles(handles) {}
    SimMutexes(const SimMutexes&) = delete;
    SimMutexes& operator=(const SimMutexes&) = delete;

    SimMutex& Mutex(const std::string& name);
    void HoldMutexElsewhere(const std::string& name, DWORD milliseconds);
    bool OwnsMutex(const std::string& name) const;
    DWORD Now() const { return m_now; }
    int OpenHandles() const;
    // Releases a mutex handle; false if it is none.
    bool Close(HANDLE handle);

    HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
    HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
    BOOL ReleaseMutex(HANDLE mutex);

private:
    struct MutexHandle {
        std::string name; // lower case
        DWORD access;
    };

    SimHandles& m_handles;
    std::map<std::string, SimMutex> m_mutexes; // by lower-case name
    std::map<std::uintptr_t, MutexHandle> m_open;
    DWORD m_now = 0;
};

} // namespace kv::sim
