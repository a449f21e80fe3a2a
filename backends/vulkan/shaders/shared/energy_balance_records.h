// The push block and per-primitive record of the energy-balance programs
// (energy_balance_radiation, energy_balance_radiation_constant and
// energy_balance_partition), read by C++ and GLSL alike
// (core/device/shared_record.h).
//
// Workgroups of ENERGY_BALANCE_GROUP invocations, primitive_lanes per
// primitive: the invocations share its samples and add their sums in a
// fixed tree, so a run gives the same numbers every time. Per-band arrays are band-major
// ([band][primitive]).
#ifndef ORVIK_SHADERS_SHARED_ENERGY_BALANCE_RECORDS_H
#define ORVIK_SHADERS_SHARED_ENERGY_BALANCE_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

#define ENERGY_BALANCE_GROUP 64
#define ENERGY_BALANCE_MAX_BANDS 32
// The bindings: 0 the top level, 1 to 31 storage buffers, the last the query
// counter of the benchmarks' counting variant (lib/query_count.glsl).
#define ENERGY_BALANCE_BINDING_COUNT 32
// One word: the OR of the paths' failure bits (core/transport_failure.h).
#define ENERGY_BALANCE_BINDING_STATUS 30
#define ENERGY_BALANCE_BINDING_QUERY_COUNT 31
// Floats an invocation carries between passes per band: its sums (up to 8).
#define ENERGY_BALANCE_CARRIED_SUMS 8
// Salt of the sample streams' sequence.
#define ENERGY_BALANCE_STREAM_SALT 7765u
// Bit of `faces` that weights every receiving face by its absorptance (the
// multiband radiation field); without it the faces report what they receive.
#define ENERGY_BALANCE_FACES_TWO_SIDED 1u
#define ENERGY_BALANCE_FACES_ABSORBED 2u
// Bit of `faces` set when the caller gave face optics (albedos or split
// optics): they then hold for every primitive, registered Surfaces too, and
// are the longwave reflectance; without them a registered Surface takes its
// closure's optics and a grey surface reflects 1 - its emissivity.
#define ENERGY_BALANCE_FACES_CALLER_OPTICS 4u

struct EnergyBalancePushConstants {
    uint n_primitives;
    uint n_samples;
    uint n_bands;    // bands of this dispatch, 1 to 32
    uint band_type;  // 0 shortwave, 1 longwave, 2 shortwave without the direct sun
    uint faces;      // ENERGY_BALANCE_FACES_* bits
    int num_repetitions;  // 0 when the scene does not repeat
    uint stream_salt;     // ENERGY_BALANCE_STREAM_SALT
    uint groups_x;        // workgroups along x: the primitive is y * groups_x + x
    float sun_x;          // unit, towards the sun
    float sun_y;
    float sun_z;
    float scene_x_size;
    float scene_y_size;
    float sun_on;        // 1 when the sun is traced (a lit sun, or a sunlit share asked for)
    float sky_table_on;  // 1 when the directional sky table is bound
    float max_depth;
    uint n_media;           // optical turbid media
    uint spectral_count;    // spectral parameter floats; band wavelengths follow
    uint band_offset;       // first band of this dispatch within the band wavelengths
    uint wavelength_count;  // shortwave: the scene's band wavelengths; longwave: n_bands
    float bottom_height;    // the scene's geometry lies between these heights (world z)
    float top_height;
    uint primitive_lanes;  // invocations per primitive, a power of two up to ENERGY_BALANCE_GROUP
    // A dispatch covers primitives first_primitive .. + range_primitives and
    // their samples first_sample .. end_sample (first_sample a multiple of
    // primitive_lanes); the sums of samples before first_sample, and after
    // end_sample when it is not n_samples, are carried in binding 29.
    uint first_primitive;
    uint range_primitives;
    uint first_sample;
    uint end_sample;
    // Where no sky radiance is given, the scene's Hosek-Wilkie sky: its
    // offset into the spectral table (-1: none) and its unit sun.
    int hosek_wilkie_offset;
    float hosek_wilkie_sun_x;
    float hosek_wilkie_sun_y;
    float hosek_wilkie_sun_z;
};

// A primitive as the programs read it: world vertices and unit normal,
// texture coordinates, and its material's words.
struct EnergyBalancePrimitiveRecord {
    vec4 vertex0;  // w = 0
    vec4 vertex1;
    vec4 vertex2;
    vec4 normal;
    vec4 uv0;  // (u, v, 0, 0)
    vec4 uv1;
    vec4 uv2;
    int material_word;  // constant program: the energy policy; others: the closure index
    uint has_texcoords;
    int material_type;
    int spectral_offset;
    uint surface_model_id;
    float object_normal[3];  // cross(v1 - v0, v2 - v0) in the mesh's own space, for the medium walk
};

#ifdef __cplusplus
// Within the 128 bytes of push constants every Vulkan device offers.
static_assert(sizeof(EnergyBalancePushConstants) == 124 && sizeof(EnergyBalancePrimitiveRecord) == 144);
static_assert(offsetof(EnergyBalancePushConstants, groups_x) == 28 &&
              offsetof(EnergyBalancePushConstants, sun_x) == 32 &&
              offsetof(EnergyBalancePushConstants, scene_x_size) == 44 &&
              offsetof(EnergyBalancePushConstants, max_depth) == 60 &&
              offsetof(EnergyBalancePushConstants, wavelength_count) == 76 &&
              offsetof(EnergyBalancePushConstants, top_height) == 84 &&
              offsetof(EnergyBalancePushConstants, hosek_wilkie_offset) == 108);
static_assert(offsetof(EnergyBalancePrimitiveRecord, material_word) == 112 &&
              offsetof(EnergyBalancePrimitiveRecord, surface_model_id) == 128);
}  // namespace orvik::vulkan
#endif

#endif
