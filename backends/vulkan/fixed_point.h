// The fixed-point accumulators that photon programs fill (shaders/lib/
// fixed_point.glsl).
#pragma once

#include <cstddef>
#include <vector>

#include "backends/vulkan/shaders/shared/fixed_point_accumulator.h"

namespace orvik::vulkan {

static_assert(sizeof(FixedPointAccumulator) == 8);
static_assert(offsetof(FixedPointAccumulator, fraction) == 0);
static_assert(offsetof(FixedPointAccumulator, integer) == 4);

// The accumulators' values, each evaluated in double and rounded to float.
std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators);

}  // namespace orvik::vulkan
