#pragma once

#include <windows.h>

#include <string>

namespace kv::test {

// A program this test started, its exit code and what it printed.
struct ProgramRun {
    DWORD code = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// Runs `commandLine` to its end (killed after `timeoutMs`), its standard
// output and errors each into a file of its own, read back afterwards.
// A failure to start it is a test failure, with the code left at ~0.
ProgramRun RunProgram(const std::string& commandLine, DWORD timeoutMs = 90000);

// kvhost from this program's folder with `arguments`; `out` holds its report
// and then its errors, as one text.
ProgramRun RunKvhost(const std::string& arguments, DWORD timeoutMs = 60000);

// A path in the temporary directory.
std::string TempPath(const std::string& name);
// The whole file, bytes as they are; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

} // namespace kv::test
