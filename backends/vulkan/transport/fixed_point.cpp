#include "backends/vulkan/transport/fixed_point.h"

#include "backends/vulkan/runtime/buffer.h"

namespace orvik::vulkan {

std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators) {
    std::vector<float> values;
    values.reserve(accumulators.size());
    for (const FixedPointAccumulator& a : accumulators) {
        const double value = static_cast<double>(a.integer) + static_cast<double>(a.fraction) * 0x1p-32;
        values.push_back(static_cast<float>(value));
    }
    return values;
}

std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t count, VkDeviceSize offset) {
    std::vector<FixedPointAccumulator> accumulators(count);
    buffer.download(accumulators.data(), count * sizeof(FixedPointAccumulator), offset);
    return decode_fixed_point_accumulators(accumulators);
}

}  // namespace orvik::vulkan
