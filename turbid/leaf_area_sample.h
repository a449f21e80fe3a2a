// One leaf-area integration point of a Turbid domain: the 96-byte record
// that host and devices share, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::turbid {

struct TurbidLeafAreaSample {
    std::uint64_t sample_id;  // owner tag in the high 32 bits, candidate index in the low 32 bits
    float position[3];        // world space, inside the owner's boundary
    float normal[3];          // unit leaf normal
    float weight;             // leaf area the sample stands for
    std::uint32_t reserved;
    std::uint64_t instance_id;
    std::uint64_t model_id;
    std::uint64_t medium_id;
    std::uint64_t property_ids[4];
};
static_assert(sizeof(TurbidLeafAreaSample) == 96);
static_assert(offsetof(TurbidLeafAreaSample, sample_id) == 0);
static_assert(offsetof(TurbidLeafAreaSample, position) == 8);
static_assert(offsetof(TurbidLeafAreaSample, normal) == 20);
static_assert(offsetof(TurbidLeafAreaSample, weight) == 32);
static_assert(offsetof(TurbidLeafAreaSample, reserved) == 36);
static_assert(offsetof(TurbidLeafAreaSample, instance_id) == 40);
static_assert(offsetof(TurbidLeafAreaSample, model_id) == 48);
static_assert(offsetof(TurbidLeafAreaSample, medium_id) == 56);
static_assert(offsetof(TurbidLeafAreaSample, property_ids) == 64);

}  // namespace orvik::turbid
