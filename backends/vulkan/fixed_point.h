// The fixed-point accumulators that photon programs fill (shaders/lib/
// fixed_point.glsl): two u32 words per value, fraction first, worth
// integer + fraction x 2^-32.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::vulkan {

// The values of words.size() / 2 accumulators, each evaluated in double and
// rounded to float.
std::vector<float> decode_fixed_point_accumulators(const std::vector<uint32_t>& words);

}  // namespace orvik::vulkan
