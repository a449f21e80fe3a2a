// The fixed-point accumulators that photon programs fill (shaders/lib/
// fixed_point.glsl).
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/vulkan/shaders/shared/fixed_point_accumulator.h"

namespace orvik::vulkan {

class Buffer;

static_assert(sizeof(FixedPointAccumulator) == 8);
static_assert(offsetof(FixedPointAccumulator, fraction) == 0);
static_assert(offsetof(FixedPointAccumulator, integer) == 4);

// The accumulators' values, each evaluated in double and rounded to float.
std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators);

// Downloads count accumulators from offset (bytes) of a host-visible buffer
// and decodes them.
std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t count, VkDeviceSize offset = 0);

}  // namespace orvik::vulkan
