/*
 * Holds the process's one device by weak reference, so its users own it and it ends with the last
 * of them. ServerCore then makes a new one; LiveServerCore returns null.
 */
#include "tests/virtual_device/server/server_core.h"

#include "tests/virtual_device/registry_config.h"

#include <mutex>

namespace kv::vad {
namespace {

// Held across both the lookup and the creation, so two threads asking at once can't each make a
// device.
std::mutex g_coreMutex;
std::weak_ptr<SystemCore> g_core;

} // namespace

std::shared_ptr<SystemCore> ServerCore() {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    std::shared_ptr<SystemCore> core = g_core.lock();
    if (!core) {
        core = std::make_shared<SystemCore>(ReadRegistryConfig());
        g_core = core;
    }
    return core;
}

std::shared_ptr<SystemCore> LiveServerCore() {
    std::lock_guard<std::mutex> lock(g_coreMutex);
    return g_core.lock();
}

} // namespace kv::vad
