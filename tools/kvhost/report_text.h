#pragma once

#include <cstdint>
#include <string>

// Small pieces of report text shared by the commands.
inline unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

inline std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
