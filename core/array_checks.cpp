/*
 * Both checks stop at the first fault and build the message string only then, so passing input
 * allocates nothing.
 */
#include "core/array_checks.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

std::uint64_t checked_shape_size(std::span<const std::uint64_t> extents, std::string_view name) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t size = 1;
    for (const std::uint64_t extent : extents) {
        // Dividing keeps the test itself from wrapping: for extents 2^32 and 2^32, size 2^32
        // exceeds max / 2^32 = 2^32 - 1. A zero extent must skip the division.
        if (extent != 0 && size > max / extent) {
            throw std::invalid_argument(std::string(name) + " size overflows size_t");
        }
        size *= extent;
    }
    return size;
}

void require_finite(const float* values, std::uint64_t count, std::string_view name) {
    // With count 0 nothing is read, so values may be null.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) throw std::invalid_argument(std::string(name) + " contains a non-finite value");
    }
}

}  // namespace orvik
