// The numbering of the scene's triangles as primitives across instances.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::optix {

// Returns 0, then the running sums of the instances' triangle counts
// (primitive p of instance i is triangle p - offsets[i]). Counts in 64 bits
// and throws std::overflow_error "OptiX: the scene has more than 2147483647
// primitives" where the int32 numbering would wrap.
std::vector<int32_t> primitive_offsets(std::span<const int32_t> instance_triangle_counts);

}  // namespace orvik::optix
