// Size of a packed MIP pyramid.
//
// Level 0 is width x height texels; each next level is
// max(1, (w + 1) / 2) x max(1, (h + 1) / 2); the levels are stored one after
// another from level 0.
#pragma once

#include "core/device/host_device.h"

#include <cstdint>

namespace orvik {

// Returns the texel extent of the MIP level after a level of `extent` texels.
ORVIK_HD constexpr std::int32_t next_mip_extent(std::int32_t extent) {
    const std::int32_t half = static_cast<std::int32_t>((static_cast<std::int64_t>(extent) + 1) / 2);
    return half > 1 ? half : 1;
}

// Returns the number of texels in levels 0 to mip_level_count - 1. Throws
// std::invalid_argument "texture dimensions and MIP level count must be
// positive", or "texture MIP level count exceeds the complete pyramid" when a
// level after a 1 x 1 level is asked for.
std::uint64_t packed_mip_texel_count(std::int32_t width, std::int32_t height, std::int32_t mip_level_count);

}  // namespace orvik
