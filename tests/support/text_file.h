#pragma once

#include <string>

namespace kv::test {

// The whole file as text, or empty when it cannot be read.
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);
// The directory of this test program, with a trailing backslash.
std::string ProgramDirectory();
// The name of this test program's executable, e.g. "log_tests.exe".
std::string ProgramFileName();

} // namespace kv::test
