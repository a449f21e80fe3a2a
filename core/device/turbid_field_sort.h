// The bitonic sort of the field assembly's samples by (key, sample index):
// the order a stable sort by key gives, without a sort library in the
// kernels' build. For n samples padded to the power of two P, it takes
// log2(P) x (log2(P) + 1) / 2 steps of P / 2 compare-exchanges each. Every
// block of size k starts with a flip (i against the mirror in its block),
// then half-cleaners at distances k / 4 down to 1; all pairs order
// ascending, so positions past n behave as +inf and are skipped. The
// Vulkan assembly sorts each owner's samples so (lib/turbid_field.glsl holds
// the twin of turbid_field_sort_pair), the CUDA one every sample at once.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// One step, as the Vulkan push word carries it: log2 of the block size,
// then log2 of the distance (block / 2 for the flip).
ORVIK_HD inline std::uint32_t turbid_field_sort_step(std::uint32_t block_log2, std::uint32_t distance_log2) {
    return (block_log2 << 8) | distance_log2;
}

struct TurbidFieldSortPair {
    std::uint32_t low;
    std::uint32_t high;
};

// The positions compared by pair p of a step, low before high.
ORVIK_HD inline TurbidFieldSortPair turbid_field_sort_pair(std::uint32_t pair, std::uint32_t step) {
    const std::uint32_t block_log2 = step >> 8;
    const std::uint32_t distance_log2 = step & 0xFFu;
    if (distance_log2 + 1 == block_log2) {
        const std::uint32_t half = 1u << distance_log2;
        const std::uint32_t base = (pair >> distance_log2) << block_log2;
        const std::uint32_t offset = pair & (half - 1u);
        return {base + offset, base + (2u * half - 1u - offset)};
    }
    const std::uint32_t distance = 1u << distance_log2;
    const std::uint32_t low = ((pair >> distance_log2) << (distance_log2 + 1)) + (pair & (distance - 1u));
    return {low, low + distance};
}

// Orders one pair of an n-entry sort by key, then by the sample it carries.
ORVIK_HD inline void turbid_field_sort_exchange(std::uint32_t* keys, std::uint32_t* order, std::uint32_t n,
                                                TurbidFieldSortPair at) {
    if (at.high >= n) return;
    const std::uint32_t i = at.low;
    const std::uint32_t j = at.high;
    if (keys[i] > keys[j] || (keys[i] == keys[j] && order[i] > order[j])) {
        const std::uint32_t k = keys[i];
        keys[i] = keys[j];
        keys[j] = k;
        const std::uint32_t o = order[i];
        order[i] = order[j];
        order[j] = o;
    }
}

// The padded size's pairs per step: P / 2 (1 for n below 2).
ORVIK_HD inline std::uint32_t turbid_field_sort_pairs(std::uint32_t n) {
    std::uint64_t padded = 1;
    while (padded < n) padded <<= 1;
    return padded > 1 ? static_cast<std::uint32_t>(padded / 2) : 1u;
}

// Calls visit(step) for every step of an n-sample sort, in order; none
// below 2 samples.
template <class Visit>
inline void for_each_turbid_field_sort_step(std::uint32_t n, Visit&& visit) {
    std::uint32_t block_log2 = 1;
    for (std::uint64_t block = 2; block / 2 < n; block <<= 1, ++block_log2) {
        for (std::uint32_t d = block_log2; d-- > 0;) visit(turbid_field_sort_step(block_log2, d));
    }
}

}  // namespace orvik
