#pragma once

#include <cstdint>
#include <limits>

// The largest unsigned 64-bit value: "no length" for content lengths, "open" in byte ranges.
inline constexpr uint64_t kHttpServerMax = std::numeric_limits<uint64_t>::max();
