// The records of the time-resolved LiDAR programs (time_resolved_active*.spv),
// read by C++ and GLSL alike (core/device/shared_record.h).
//
// Bindings: 0 the top level; 1 positions, 2 normals (vec4 per vertex), 3
// triangles (uvec4), 4 OpticalMeshRecord, 5 OpticalInstanceRecord, 6
// LidarMaterialRecord, 7 the spectral table (parameters, then the band
// wavelengths), 8 pulse origins, 9 pulse directions (vec4 per pulse), 10
// footprint offsets (vec2 per sub-ray), 11 footprint weights, 12 the
// waveform [pulse][bin][wavelength] (one element in direct mode), 13 direct
// returns (LIDAR_RETURN_FLOATS per record), 14 the return counter and the
// failure bits of the media walks, 15 optical turbid media, 16 the material
// medium index table; the general profile adds 17 property fields, 18
// surface closures, 19 texture coordinates, 20 texture records, 21 texels
// and 22 texture wavelengths.
#ifndef ORVIK_SHADERS_SHARED_LIDAR_RECORDS_H
#define ORVIK_SHADERS_SHARED_LIDAR_RECORDS_H

#include "core/device/shared_record.h"

#define LIDAR_WORKGROUP 64
#define LIDAR_CONSTANT_BINDINGS 17
#define LIDAR_GENERAL_BINDINGS 23
#define LIDAR_RETURN_FLOATS 6

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

// Pushed once per dispatch, 64 bytes.
struct LidarPushConstants {
    uint num_pulses;
    uint samples_per_pulse;  // beam footprint sub-rays
    uint num_bins;
    uint num_wavelengths;
    uint num_bands;  // at least 1
    uint num_materials;
    uint grid_x;  // workgroups along x of the dispatch
    uint direct_mode;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    uint num_media;
    uint spectral_param_count;  // the first band wavelength's index in the spectral table
    // Waveform mode runs a pulse's footprint sub-rays in passes, in order.
    uint first_sample;
    uint pass_samples;
};

// A SceneMaterial as the LiDAR programs read it; word 3 is the material's
// energy policy in the constant profile and its closure index in the
// general one.
struct LidarMaterialRecord {
    int type;
    int spectral_offset;
    int parameter_slot_count;
    int policy_or_closure;
    float params[8];
    uint surface_model_id;
    uint unused[3];
};

#ifdef __cplusplus
static_assert(sizeof(LidarPushConstants) == 72 && sizeof(LidarMaterialRecord) == 64);
}  // namespace orvik::vulkan
#endif

#endif
