/*
 * Reads whole files for tests and splits the running executable's path into directory and name.
 */
#include <windows.h>

#include "tests/support/text_file.h"

#include <fstream>
#include <sstream>

namespace kv::test {

std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// True for a directory as well.
bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
std::string ModulePath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}
} // namespace

std::string ProgramDirectory() {
    const std::string path = ModulePath();
    return path.substr(0, path.find_last_of('\\') + 1);
}

std::string ProgramFileName() {
    const std::string path = ModulePath();
    return path.substr(path.find_last_of('\\') + 1);
}

} // namespace kv::test
