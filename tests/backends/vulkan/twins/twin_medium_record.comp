#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "core/device/optical_turbid_medium_record.h"

// The record read field by field through its GLSL declaration, written back
// as raw words in declaration order: equal words mean equal offsets.
struct MediumWords {
    uint words[101];
};

TWIN_TABLES(OpticalTurbidMediumRecord, MediumWords)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    OpticalTurbidMediumRecord m = cases[i];
    results[i].words[0] = floatBitsToUint(m.leaf_area_density);
    results[i].words[1] = floatBitsToUint(m.leaf_characteristic_length);
    results[i].words[2] = uint(m.leaf_angle_type);
    results[i].words[3] = uint(m.orientation);
    results[i].words[4] = uint(m.material_id);
    for (int k = 0; k < kProjectionTableSize; ++k) results[i].words[5 + k] = floatBitsToUint(m.projection_g[k]);
    results[i].words[96] = uint(m.medium_kind);
    results[i].words[97] = uint(m.homogeneous_spectral_offset);
    results[i].words[98] = floatBitsToUint(m.homogeneous_temperature);
    results[i].words[99] = floatBitsToUint(m.extinction_majorant);
    results[i].words[100] = floatBitsToUint(m.maximum_scattering);
}
