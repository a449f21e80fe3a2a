// The push blocks and result record of the Turbid sampling and state
// programs (turbid_sampling.spv, turbid_state.spv). Read by C++ and GLSL
// alike (core/device/shared_record.h).
//
// Both programs run 128 invocations per workgroup, one per record, and form
// the linear workgroup as id.y * num_workgroups.x + id.x: a range too long
// for one row of 65,535 workgroups folds into rows.
#ifndef ORVIK_SHADERS_SHARED_TURBID_KERNEL_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_KERNEL_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

#define TURBID_KERNEL_GROUP 128
#define TURBID_SAMPLING_BINDING_COUNT 5
#define TURBID_STATE_BINDING_COUNT 5

// One candidate batch of one owner's stream.
struct TurbidSamplingPushConstants {
    uint triangle_count;
    uint stream_key;
    uint leaf_angle_distribution;
    int closed_orientation;  // -1 or +1
    uint first_candidate;
    uint candidate_count;
    uint reserved0 ORVIK_INIT(0u);
    uint reserved1 ORVIK_INIT(0u);
    vec4 bounds_min;  // w 0
    vec4 bounds_max;  // w 0
};

// Per-sample planes of a resident state: p_sun, fifteen sunlit fields,
// fifteen shaded fields, the leaf-area weights.
#define TURBID_STATE_PLANE_P_SUN 0u
#define TURBID_STATE_PLANE_SUNLIT 1u
#define TURBID_STATE_PLANE_SHADED 16u
#define TURBID_STATE_PLANE_WEIGHT 31u
// Convergence word bits: sunlit, shaded.
#define TURBID_STATE_CONVERGED_BOTH 3u

struct TurbidStatePushConstants {
    uint sample_count;
    uint group_count;
    uint field_count;
    uint reserved ORVIK_INIT(0u);
};

// One (group, field) record, group-major. The sums run on values scaled by
// powers of two, so that float values and weights of any size give finite
// sums: the leaf area is leaf_area x 2^weight_exponent, the means are
// x 2^value_exponent and the second moment x 2^(2 value_exponent).
struct TurbidStateResultRecord {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;
    float p_sun;  // leaf-area-weighted mean sunlit probability of the group
    int weight_exponent;
    int value_exponent;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidSamplingPushConstants) == 64);
static_assert(offsetof(TurbidSamplingPushConstants, first_candidate) == 16);
static_assert(offsetof(TurbidSamplingPushConstants, bounds_min) == 32);
static_assert(offsetof(TurbidSamplingPushConstants, bounds_max) == 48);
static_assert(sizeof(TurbidStatePushConstants) == 16);
static_assert(sizeof(TurbidStateResultRecord) == 40);
static_assert(offsetof(TurbidStateResultRecord, support) == 20);
static_assert(offsetof(TurbidStateResultRecord, p_sun) == 28);
}  // namespace orvik::vulkan
#endif

#endif
