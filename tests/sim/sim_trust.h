#pragma once

#include <windows.h>

#include <vector>

#include "tests/sim/sim_files.h"
#include "tests/sim/sim_handles.h"

// The signature check of files: an image passes when it is one of the
// trusted ones, byte for byte.

namespace kv::sim {

class SimTrust {
public:
    explicit SimTrust(const SimFiles& files) : m_files(files) {}
    SimTrust(const SimTrust&) = delete;
    SimTrust& operator=(const SimTrust&) = delete;

    void TrustImage(Bytes image) { m_trusted.push_back(std::move(image)); }
    int TrustChecks() const { return m_trustChecks; }

    LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

private:
    const SimFiles& m_files;
    std::vector<Bytes> m_trusted;
    int m_trustChecks = 0;
};

} // namespace kv::sim
