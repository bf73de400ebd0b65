#pragma once

#include <cstdint>

namespace kv::engine {

// Frames on one stream's own timeline (its device position).
using Frames = std::int64_t;
// A performance-counter reading converted to 100-ns units, the unit WASAPI
// gives its QPC positions in.
using Hns = std::int64_t;

} // namespace kv::engine
