// Case and result records of the Turbid candidate twin (twin_turbid_candidate.comp)
// and of the leaf split twin (twin_turbid_leaf_split.comp).
#ifndef ORVIK_TESTS_TURBID_TWIN_RECORDS_H
#define ORVIK_TESTS_TURBID_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

// One candidate index of one stream, an angle for the leaf-angle tables and
// a point for the inside test over the boundary table (binding 2).
struct TurbidCandidateCase {
    uint index;
    uint key;
    uint distribution;
    uint angle;  // 2^-32 pi/2 units for leaf_angle_cdf_q32; angle >> 2 (Q30) for cordic_sin_q30
    vec4 point;
    uint triangle_count;
    int orientation;
    uint unused0;
    uint unused1;
    vec4 bounds_min;
    vec4 bounds_max;
};

struct TurbidCandidateResult {
    uint sobol[5];
    uint scrambled[5];
    float unit[5];
    uint cdf;
    uint sine;
    uint hash;  // lowbias32(key ^ index)
    uint inside;
    uint status;
    uint candidate_index;
    uint unused[3];
    vec4 normal;  // sample_candidate_leaf_normal
    vec4 position;  // of turbid_sampling_candidates(stream, index, 0)
    vec4 candidate_normal;
};

// One band of one sample: its sunlit probability, the four transported
// exposures and a band wavelength.
struct TurbidLeafSplitCase {
    float p;
    float top;
    float bottom;
    float direct_top;
    float direct_bottom;
    float wavelength_nm;
    float sunlit;
    float shaded;
};

struct TurbidLeafSplitResult {
    float clamped_p;
    float sun_top;
    float sun_bottom;
    float shade_top;
    float shade_bottom;
    float photons;
    float expected;
    float unused;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidCandidateCase) == 80);
static_assert(sizeof(TurbidCandidateResult) == 144);
}  // namespace orvik::vulkan::twins
#endif

#endif
