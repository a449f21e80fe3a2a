// The fixed-point accumulators that photon programs fill (shaders/lib/
// fixed_point.glsl).
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/vulkan/shaders/shared/fixed_point_accumulator.h"
#include "core/device/fixed_point_tally.h"

namespace orvik::vulkan {

class Buffer;

static_assert(sizeof(FixedPointAccumulator) == 16);

// The accumulator's words as the 128-bit number of the C++ tallies.
FixedPointWords fixed_point_words_of(const FixedPointAccumulator& accumulator);

// The accumulators' values, each evaluated in double at its band's tally
// exponent and rounded to float: accumulator i is of band i mod the bands
// (band_exponents.size(), at least one), as every tally's last axis is the
// band.
std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators,
                                                   const std::vector<int32_t>& band_exponents);

// Downloads count accumulators from offset (bytes) of a host-visible buffer
// and decodes them.
std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t count,
                                                     const std::vector<int32_t>& band_exponents,
                                                     VkDeviceSize offset = 0);

}  // namespace orvik::vulkan
