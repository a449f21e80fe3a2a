#include "backends/vulkan/fixed_point.h"

namespace orvik::vulkan {

std::vector<float> decode_fixed_point_accumulators(const std::vector<uint32_t>& words) {
    std::vector<float> values(words.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(static_cast<double>(words[2 * i + 1]) +
                                       static_cast<double>(words[2 * i]) * 0x1p-32);
    }
    return values;
}

}  // namespace orvik::vulkan
