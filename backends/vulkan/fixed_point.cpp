/*
 * Turns pairs of accumulator words into floats, in input order.
 */
#include "backends/vulkan/fixed_point.h"

namespace orvik::vulkan {

std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators) {
    std::vector<float> values;
    values.reserve(accumulators.size());
    for (const FixedPointAccumulator& a : accumulators) {
        // The fraction counts units of 2^-32: integer 3 with fraction 0x40000000 gives 3 + 0.25 =
        // 3.25.
        const double value = static_cast<double>(a.integer) + static_cast<double>(a.fraction) * 0x1p-32;
        values.push_back(static_cast<float>(value));
    }
    return values;
}

}  // namespace orvik::vulkan
