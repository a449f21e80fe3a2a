// Case and result records of the microwave wavefront twin, read by C++ and
// GLSL alike.
#ifndef ORVIK_TESTS_MICROWAVE_TWIN_RECORDS_H
#define ORVIK_TESTS_MICROWAVE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

struct MicrowaveCase {
    float mu;
    int nodes;      // of the response tables
    int row_class;  // class of the tables' rows
    int table;      // kPassiveSoilTable .. kTrunkResponseTable
    int columns;
    int column;
    float extinction_per_m;
    float length_m;
    float atmosphere_tau;
    float air_temperature_k;
    float albedo;
    float phase_back_per_sr;
    float scene_value;
    float azimuth;
    int incident_bins;
    int scattered_bins;
    int azimuth_bins;
    uint cosine_offset;
    uint azimuth_offset;
    int crown_current;  // microwave_crown_step's arguments
    int crown_hit;
    uint crown_back_face;
    uint crown_inward;
    vec4 u;
};

struct MicrowaveResult {
    float node_fraction;
    int node_lower;
    float interpolated;
    float slab;
    float atmosphere;
    float sky;
    float emission;
    float backscatter;
    float passive;
    float active_value;
    int bin;
    int cdf_bin;
    float cos_scattered;
    float sample_azimuth;
    int cell;
    int back_cell;
    int dihedral;
    int crown_stretch;
    int crown_after;
    uint unused;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
