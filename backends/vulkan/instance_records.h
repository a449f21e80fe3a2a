// Per-instance records the Vulkan programs and the hit expansion read.
#pragma once

#include <array>
#include <cstdint>

namespace orvik::vulkan {

// Custom indices of top-level instance records have 24 bits.
inline constexpr uint64_t kMaxTopLevelInstances = uint64_t{1} << 24;

// Returns when count instances can be numbered by the top level; else throws
// std::overflow_error "Vulkan instance count <count> exceeds native device
// indexing".
void check_top_level_instance_count(uint64_t count);

// Returns when a ray query can traverse an instance with this row-major 3x4
// transform (finite, with an invertible linear part); else throws
// std::invalid_argument "Vulkan: instance <index> transform is not finite
// and invertible".
void check_traversable_transform(uint64_t index, const float* transform);

// The inverse transpose of the linear part of a row-major 3x4 transform, as
// three rows (x, y, z, 0): a normal n maps to (row0 . n, row1 . n, row2 . n).
// Throws std::invalid_argument "Vulkan: instance transform has a singular
// linear component" when |det| <= 2^-23.
std::array<float, 12> instance_normal_matrix(const float* transform);

}  // namespace orvik::vulkan
