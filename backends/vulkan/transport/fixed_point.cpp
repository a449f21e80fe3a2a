/*
 * Joins the four 32-bit words of each accumulator into a 128-bit number and turns it into a float
 * at its band's exponent, from a vector or straight from a host-visible buffer.
 */
#include "backends/vulkan/transport/fixed_point.h"

#include "backends/vulkan/runtime/buffer.h"

namespace orvik::vulkan {

FixedPointWords fixed_point_words_of(const FixedPointAccumulator& a) {
    // words[0] is the least significant, so the words 5, 1, 0, 0 give a low half of 2^32 + 5. Each
    // word is widened first, as shifting 32 bits by 32 is undefined.
    const auto pair = [](uint32_t low, uint32_t high) {
        return static_cast<unsigned long long>(low) | (static_cast<unsigned long long>(high) << 32);
    };
    return FixedPointWords{pair(a.words[0], a.words[1]), pair(a.words[2], a.words[3])};
}

std::vector<float> decode_fixed_point_accumulators(const std::vector<FixedPointAccumulator>& accumulators,
                                                   const std::vector<int32_t>& band_exponents) {
    std::vector<float> values;
    values.reserve(accumulators.size());
    const size_t bands = band_exponents.size();
    for (size_t i = 0; i < accumulators.size(); ++i) {
        // With three exponents, accumulator 7 takes exponent 1.
        const int exponent = band_exponents[i % bands];
        values.push_back(static_cast<float>(fixed_point_value(fixed_point_words_of(accumulators[i]), exponent)));
    }
    return values;
}

std::vector<float> download_fixed_point_accumulators(const Buffer& buffer, uint64_t count,
                                                     const std::vector<int32_t>& band_exponents, VkDeviceSize offset) {
    std::vector<FixedPointAccumulator> accumulators(count);
    buffer.download(accumulators.data(), count * sizeof(FixedPointAccumulator), offset);
    return decode_fixed_point_accumulators(accumulators, band_exponents);
}

}  // namespace orvik::vulkan
