#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kv::test {

// regsvr32's exit code for `dll` (0 when the DLL's own entry point
// succeeded), or the error that kept regsvr32 from running at all.
// `arguments` go before the path, e.g. "/u".
DWORD RunRegsvr32(const std::string& arguments, const std::string& dll);

// The in-process server registered for the system's endpoint enumerator
// class, empty when there is none.
std::string EnumeratorServer();

// The driver DLL registered on the virtual audio device, whose server takes
// the place of the system's endpoint enumerator, for one test case: the
// device first, so the driver finds it, and the driver first out again.
class VirtualDeviceRegistration {
public:
    VirtualDeviceRegistration(std::string virtualDll, std::string driverDll)
        : m_virtualDll(std::move(virtualDll)), m_driverDll(std::move(driverDll)) {}

    // Notes the prefix's own enumerator server, then registers both.
    testing::AssertionResult Register();
    testing::AssertionResult Unregister();
    // The enumerator server registered before Register.
    const std::string& SystemServer() const { return m_systemServer; }

private:
    std::string m_virtualDll;
    std::string m_driverDll;
    std::string m_systemServer;
};

} // namespace kv::test
