/*
 * Adds up the texels of a MIP chain, refusing sizes or level counts that no chain can have.
 */
#include "core/texture_mip.h"

#include <stdexcept>

namespace orvik {

// For 5 x 3 with 3 levels the sum is 15 + 3 x 2 + 2 x 1 = 23; a fourth level adds 1, and a fifth
// throws.
std::uint64_t packed_mip_texel_count(std::int32_t width, std::int32_t height, std::int32_t mip_level_count) {
    if (width <= 0 || height <= 0 || mip_level_count <= 0) {
        throw std::invalid_argument("texture dimensions and MIP level count must be positive");
    }
    std::uint64_t total = 0;
    std::int32_t w = width;
    std::int32_t h = height;
    for (std::int32_t level = 0; level < mip_level_count; ++level) {
        if (level > 0) {
            if (w == 1 && h == 1) throw std::invalid_argument("texture MIP level count exceeds the complete pyramid");
            w = next_mip_extent(w);
            h = next_mip_extent(h);
        }
        // At most (2^31)^2 * 4/3 in total, which fits 64 bits.
        total += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    }
    return total;
}

}  // namespace orvik
