/*
 * Compares counts with their limits before any arithmetic can wrap, and throws
 * std::invalid_argument starting with the caller's name for the quantity.
 */
#include "core/checked_size.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

[[noreturn]] void throw_named(std::string_view name, const char* suffix) {
    throw std::invalid_argument(std::string(name) + suffix);
}

}  // namespace

std::uint64_t checked_shape_size(std::span<const std::uint64_t> extents, std::string_view name) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t product = 1;
    for (const std::uint64_t e : extents) {
        // Dividing keeps the test itself from wrapping: with product 2^32 and e 2^32, kMax / e is
        // 2^32 - 1, so it throws. A zero extent skips the division and makes the product 0, after
        // which no later extent can throw.
        if (e != 0 && product > kMax / e) throw_named(name, " size overflows size_t");
        product *= e;
    }
    return product;
}

std::uint64_t checked_shape_size(std::initializer_list<std::uint64_t> extents, std::string_view name) {
    return checked_shape_size(std::span<const std::uint64_t>(extents.begin(), extents.size()), name);
}

std::uint64_t checked_count_plus_one(std::uint64_t n, std::string_view what) {
    if (n == std::numeric_limits<std::uint64_t>::max()) throw_named(what, " size overflows size_t");
    return n + 1;
}

void check_native_device_indexing(std::uint64_t n, std::string_view what) {
    if (n > kNativeDeviceIndexLimit) throw_named(what, " exceeds native device indexing");
}

}  // namespace orvik
