// The parameter record and the bindings of the forward photon programs
// (irradiance map and layered radiation field), read by C++ and GLSL alike
// (core/device/shared_record.h). The host rewrites the whole record before
// every batch; the programs have no push constants.
#ifndef ORVIK_SHADERS_SHARED_FORWARD_FLUX_PARAMS_H
#define ORVIK_SHADERS_SHARED_FORWARD_FLUX_PARAMS_H

#include "core/device/shared_record.h"
#include "backends/vulkan/shaders/shared/optical_records.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

// Binding numbers of the flux descriptor set (binding 0: the top level).
#define FLUX_BINDING_NORMALS 1
#define FLUX_BINDING_TRIANGLES 2
#define FLUX_BINDING_MESHES 3
#define FLUX_BINDING_INSTANCES 4
#define FLUX_BINDING_MATERIALS 5
#define FLUX_BINDING_SPECTRAL 6
#define FLUX_BINDING_DOWNWELLING 7
#define FLUX_BINDING_UPWELLING 8
#define FLUX_BINDING_DOWNWELLING_DIRECT 9
#define FLUX_BINDING_DOWNWELLING_DIFFUSE 10
#define FLUX_BINDING_PARAMS 11
#define FLUX_BINDING_GRID 12
#define FLUX_BINDING_LEAF 13
#define FLUX_BINDING_TERRAIN 14
// The map's height range; the radiation field's layer heights.
#define FLUX_BINDING_HEIGHTS 15
#define FLUX_BINDING_PRIMITIVE_OFFSETS 16
#define FLUX_BINDING_POSITIONS 17
#define FLUX_BINDING_MEDIA 18
#define FLUX_BINDING_MEDIUM_INDICES 19
#define FLUX_BINDING_ESCAPED 20
#define FLUX_BINDING_INCIDENT 21
#define FLUX_BINDING_GRID_DIRECT 22
#define FLUX_BINDING_GRID_DIFFUSE 23
#define FLUX_BINDING_PROPERTY_FIELDS 24
#define FLUX_BINDING_SURFACE_CLOSURES 25
#define FLUX_BINDING_TEXCOORDS 26
#define FLUX_BINDING_TEXTURES 27
#define FLUX_BINDING_TEXELS 28
#define FLUX_BINDING_TEXTURE_WAVELENGTHS 29
#define FLUX_BINDING_COUNT 30

// Photons of one batch (one dispatch) and invocations of a workgroup.
#define FLUX_BATCH_PHOTONS 2097152u
#define FLUX_WORKGROUP_SIZE 64

// The status bit of an add past the tallies' range, beside the transport
// failure bits.
#define FLUX_STATUS_TALLY_OVERFLOW 0x80000000u

// Values of forward_mode.
#define FLUX_MODE_IRRADIANCE_MAP 0u
#define FLUX_MODE_RADIATION_FIELD 1u

// 208 bytes. Extents and heights in world units; spectral offsets index the
// spectral table (binding 6), -1 for an unset sky. The tally exponent of
// each band (an int per band, core/device/fixed_point_tally.h) follows the
// record in its buffer.
struct ForwardFluxParams {
    uint batch_photons;  // photons of this batch
    uint num_bands;
    uint nx;
    uint ny;
    uint first_photon;  // photons already traced in this run
    int max_depth;
    int rr_depth;
    int max_bounces;  // interactions recorded per photon; 0: all
    float extent_x;
    float extent_y;
    float measurement_plane_height;
    float area_per_photon;
    vec4 emitter_direction;  // towards the sun, w = 0
    vec4 hosek_wilkie_sun;   // w = 0
    float tile_x;            // the grid extent again
    float tile_y;
    float top_height;  // largest z of the scene bounds
    float num_repetitions;
    int sun_offset;
    int sky_offset;
    int hosek_wilkie_offset;
    uint decompose;
    float prob_sun;
    float spectral_param_count;  // band wavelengths follow in the spectral table
    float device_incident;       // 1: the program tallies incident and escaped power
    uint status;                 // transport failure bits the program sets (core/transport_failure.h)
    uint forward_mode;
    uint layers;
    int terrain_instance_id;  // negative: none
    uint per_leaf;
    uint n_primitives;
    int directional_sky_offset_plus_one;  // 0: none
    uint medium_count;
    uint medium_index_count;
    vec4 bounds_min;  // w = 0
    vec4 bounds_max;
    uint reserved0;
    uint reserved1;
    uint reserved2;
    uint reserved3;
};

// A SceneMaterial as the photon programs read it: the record the backward
// programs read (type 14, spectral offset, slots, closure, params, Surface).
#ifdef __cplusplus
using ForwardFluxMaterialRecord = BackwardOpticalMaterialRecord;
#else
#define ForwardFluxMaterialRecord BackwardOpticalMaterialRecord
#endif

#ifdef __cplusplus
static_assert(sizeof(ForwardFluxParams) == 208);
}  // namespace orvik::vulkan
#endif

#endif
