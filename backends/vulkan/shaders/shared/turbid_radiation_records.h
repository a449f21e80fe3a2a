// The push block, bindings and group record of turbid_radiation_assemble.spv,
// the three passes that turn the resident leaf transport into a
// radiation-stage state: pass 0 expands the resident samples into the
// per-sample arrays of turbid_leaf_rrt.spv, pass 1 writes each sample's
// state planes and spectra, pass 2 one group record per (owner, band).
// Read by C++ and GLSL alike (core/device/shared_record.h).
//
// 128 invocations per workgroup; the linear workgroup is
// id.y * num_workgroups.x + id.x.
#ifndef ORVIK_SHADERS_SHARED_TURBID_RADIATION_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_RADIATION_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
#endif

#define TURBID_RADIATION_GROUP 128
#define TURBID_RADIATION_BINDING_COUNT 29
#define TURBID_RADIATION_PASS_UNPACK 0u
#define TURBID_RADIATION_PASS_SAMPLES 1u
#define TURBID_RADIATION_PASS_GROUPS 2u

#define TURBID_RADIATION_BINDING_SAMPLES 0
#define TURBID_RADIATION_BINDING_OWNER_OFFSETS 1
#define TURBID_RADIATION_BINDING_TOP 2
#define TURBID_RADIATION_BINDING_BOTTOM 3
#define TURBID_RADIATION_BINDING_DIRECT_TOP 4
#define TURBID_RADIATION_BINDING_DIRECT_BOTTOM 5
#define TURBID_RADIATION_BINDING_SUNLIT 6
#define TURBID_RADIATION_BINDING_WAVELENGTHS 10
#define TURBID_RADIATION_BINDING_STATE 11
#define TURBID_RADIATION_BINDING_CONVERGENCE 12
#define TURBID_RADIATION_BINDING_DIRECT_SPECTRUM 13
#define TURBID_RADIATION_BINDING_DIFFUSE_SPECTRUM 14
#define TURBID_RADIATION_BINDING_GROUPS 15
#define TURBID_RADIATION_BINDING_OWNER_MEDIA 16
#define TURBID_RADIATION_BINDING_OWNER_INSTANCES 17
#define TURBID_RADIATION_BINDING_OWNER_ACTIVE_OFFSETS 18
#define TURBID_RADIATION_BINDING_OWNER_ACTIVE_MEDIA 19
#define TURBID_RADIATION_BINDING_OWNER_ACTIVE_INSTANCES 20
#define TURBID_RADIATION_BINDING_SAMPLE_POSITIONS 21
#define TURBID_RADIATION_BINDING_SAMPLE_NORMALS 22
#define TURBID_RADIATION_BINDING_SAMPLE_MEDIA 23
#define TURBID_RADIATION_BINDING_SAMPLE_INSTANCES 24
#define TURBID_RADIATION_BINDING_ACTIVE_OFFSETS 25
#define TURBID_RADIATION_BINDING_ACTIVE_MEDIA 26
#define TURBID_RADIATION_BINDING_ACTIVE_INSTANCES 27
#define TURBID_RADIATION_BINDING_DRIVER_FRACTION 28

// A resident sample is 24 words: position at word 2, normal at 5, weight at 8.
#define TURBID_SAMPLE_WORDS 24u

struct TurbidRadiationPushConstants {
    uint n_samples;
    uint n_owners;
    uint n_bands;
    uint pass;
};

// One (owner, band): leaf_area, p_sun and support are the owner's, the
// three absorbed values the band's.
struct TurbidRadiationGroupRecord {
    float leaf_area;
    float p_sun;
    float absorbed_sw_direct;
    float absorbed_sw_diffuse;
    float absorbed_sw_expected;
    uint support;
    uint unused;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidRadiationPushConstants) == 16 && sizeof(TurbidRadiationGroupRecord) == 28);
}  // namespace orvik::vulkan
#endif

#endif
