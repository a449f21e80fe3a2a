// The bitonic sort of an owner's samples in the field assembly, as the host
// records it and the assembly program runs it: for n samples padded to the
// power of two P, log2(P) x (log2(P) + 1) / 2 steps of P / 2 compare-exchanges
// each. Every block of size k starts with a flip (i against the mirror in
// its block), then half-cleaners at distances k / 4 down to 1; all pairs
// order ascending, so positions past n behave as +inf and are skipped.
// lib/turbid_field.glsl holds the device twin of turbid_field_sort_pair.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device/host_device.h"

namespace orvik::vulkan {

// One step, as the push word carries it: log2 of the block size, then log2
// of the distance (block / 2 for the flip).
ORVIK_HD inline uint32_t turbid_field_sort_step(uint32_t block_log2, uint32_t distance_log2) {
    return (block_log2 << 8) | distance_log2;
}

struct TurbidFieldSortPair {
    uint32_t low;
    uint32_t high;
};

// The positions compared by pair p of a step, low before high.
ORVIK_HD inline TurbidFieldSortPair turbid_field_sort_pair(uint32_t pair, uint32_t step) {
    const uint32_t block_log2 = step >> 8;
    const uint32_t distance_log2 = step & 0xFFu;
    if (distance_log2 + 1 == block_log2) {
        const uint32_t half = 1u << distance_log2;
        const uint32_t base = (pair >> distance_log2) << block_log2;
        const uint32_t offset = pair & (half - 1u);
        return {base + offset, base + (2u * half - 1u - offset)};
    }
    const uint32_t distance = 1u << distance_log2;
    const uint32_t low = ((pair >> distance_log2) << (distance_log2 + 1)) + (pair & (distance - 1u));
    return {low, low + distance};
}

// The padded size's pairs per step: P / 2 (1 for n below 2).
inline uint32_t turbid_field_sort_pairs(uint32_t n) {
    uint32_t padded = 1;
    while (padded < n) padded <<= 1;
    return padded > 1 ? padded / 2 : 1;
}

// Every step of an n-sample sort, in order; none below 2 samples.
inline std::vector<uint32_t> turbid_field_sort_steps(uint32_t n) {
    std::vector<uint32_t> steps;
    uint32_t block_log2 = 1;
    for (uint64_t block = 2; block / 2 < n; block <<= 1, ++block_log2) {
        for (uint32_t d = block_log2; d-- > 0;) steps.push_back(turbid_field_sort_step(block_log2, d));
    }
    return steps;
}

}  // namespace orvik::vulkan
