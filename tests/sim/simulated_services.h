#pragma once

#include <windows.h>
#include <winsvc.h>

#include <functional>
#include <string>
#include <vector>

// The service manager, named mutexes and their waits, as the simulated
// machine keeps them.

namespace kv::sim {

enum class SimStart {
    Works,         // runs and makes its device
    Fails,         // StartServiceA fails with startError
    StartsAndDies, // StartServiceA succeeds, the driver unloads at once
};

struct SimService {
    std::string binaryPath;
    DWORD serviceType = SERVICE_KERNEL_DRIVER;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    bool running = false;
    SimStart onStart = SimStart::Works;
    DWORD startError = 577; // ERROR_INVALID_IMAGE_HASH
    // The device a running service makes.
    std::string device = "\\\\.\\kvport";
    // Deleted while handles were open: gone once the last one closes.
    bool markedForDelete = false;
    int openHandles = 0;
};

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

} // namespace kv::sim
