/*
 * Uppercases the caller's path in place, then looks for each host name anywhere in it, so a folder
 * name matches too and several flags can be set at once.
 */
#include "driver/host_recognition.h"

#include <cstring>

HostFlags RecognizeHost(char* path) {
    HostFlags flags;
    if (!path) {
        return flags;
    }
    for (char* c = path; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
    flags.sonar = std::strstr(path, "SONAR") != nullptr;
    flags.ableton = std::strstr(path, "ABLETON") != nullptr;
    flags.foobar = std::strstr(path, "FOOBAR") != nullptr;
    flags.proTools = std::strstr(path, "PROTOOLS.EXE") != nullptr;
    flags.bitwig = std::strstr(path, "BITWIG") != nullptr;
    return flags;
}
