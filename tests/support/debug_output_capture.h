#pragma once

#include <string>
#include <vector>

namespace kv::test {

// Collects what this process passes to OutputDebugStringA, which raises a
// debug-print exception that a vectored handler can read, debugger or not.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    std::vector<std::string> Lines() const;

private:
    void* m_handler;
};

} // namespace kv::test
