// The parameter record and the bindings of the backward optical programs,
// read by C++ and GLSL alike (core/device/shared_record.h). The host
// rewrites the whole record before every submit.
#ifndef ORVIK_SHADERS_SHARED_BACKWARD_OPTICAL_PARAMS_H
#define ORVIK_SHADERS_SHARED_BACKWARD_OPTICAL_PARAMS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

// Binding numbers of the optical descriptor set (binding 0: the top level).
#define BACKWARD_BINDING_POSITIONS 1
#define BACKWARD_BINDING_NORMALS 2
#define BACKWARD_BINDING_TRIANGLES 3
#define BACKWARD_BINDING_MESHES 4
#define BACKWARD_BINDING_INSTANCES 5
#define BACKWARD_BINDING_MATERIALS 6
#define BACKWARD_BINDING_SPECTRAL 7
#define BACKWARD_BINDING_RADIANCE 8
#define BACKWARD_BINDING_PARAMS 9
#define BACKWARD_BINDING_PRIMITIVE_OFFSETS 10
#define BACKWARD_BINDING_TEMPERATURES 11
#define BACKWARD_BINDING_SIF_SPECTRA 12
#define BACKWARD_BINDING_MEDIA 13
#define BACKWARD_BINDING_MEDIUM_INDICES 14
#define BACKWARD_BINDING_ERROR_MEAN 15
#define BACKWARD_BINDING_ERROR_DEVIATIONS 16
#define BACKWARD_BINDING_EVENTS 17
#define BACKWARD_BINDING_ORDERS 18
#define BACKWARD_BINDING_INSTANCE_THERMAL_SUNLIT 19
#define BACKWARD_BINDING_INSTANCE_THERMAL_SHADED 20
#define BACKWARD_BINDING_INSTANCE_THERMAL_FRACTION 21
#define BACKWARD_BINDING_INSTANCE_THERMAL_EMISSIVITY 22
#define BACKWARD_BINDING_INSTANCE_SIF 23
// The resident Turbid observation field: cells, owner bounds, bins, front
// and back sources, instance map.
#define BACKWARD_BINDING_OBSERVATION_CELLS 24
#define BACKWARD_BINDING_OBSERVATION_BOUNDS 25
#define BACKWARD_BINDING_OBSERVATION_BINS 26
#define BACKWARD_BINDING_OBSERVATION_FRONT 27
#define BACKWARD_BINDING_OBSERVATION_BACK 28
#define BACKWARD_BINDING_OBSERVATION_INSTANCE_MAP 29
#define BACKWARD_BINDING_PROPERTY_FIELDS 30
#define BACKWARD_BINDING_SURFACE_CLOSURES 31
#define BACKWARD_BINDING_THERMAL_CLOSURES 32
#define BACKWARD_BINDING_TEXCOORDS 33
#define BACKWARD_BINDING_TEXTURES 34
#define BACKWARD_BINDING_TEXELS 35
#define BACKWARD_BINDING_TEXTURE_WAVELENGTHS 36
#define BACKWARD_BINDING_STATE_FIELD_ROWS 37
#define BACKWARD_BINDING_STATE_FIELD_VALUES 38
#define BACKWARD_BINDING_PROCESS_FIELD_ROWS 39
#define BACKWARD_BINDING_PATH_STATES 44
#define BACKWARD_BINDING_STATUS 45
#define BACKWARD_BINDING_COUNT 46

// Bits of output_flags.
#define BACKWARD_OUTPUT_STANDARD_ERROR 1u
#define BACKWARD_OUTPUT_EVENT_AOV 2u
#define BACKWARD_OUTPUT_SCATTERING_ORDER 4u

// Bits of input_flags.
#define BACKWARD_INPUT_INSTANCE_THERMAL 1u
#define BACKWARD_INPUT_INSTANCE_SIF 2u
#define BACKWARD_INPUT_OBSERVATION_FIELD 4u
#define BACKWARD_INPUT_PRIMITIVE_SIF 8u

// Emission modes.
#define BACKWARD_EMISSION_NONE 0u
#define BACKWARD_EMISSION_THERMAL 1u
#define BACKWARD_EMISSION_SIF_ONLY 2u

// Samples of one pass and path states of one submit.
#define BACKWARD_PASS_SAMPLES 16
#define BACKWARD_SUBMIT_PATH_STATES 4194304

// 256 bytes; the sensor words are the stored SensorDescription's.
struct BackwardOpticalParams {
    int width;
    int height;
    int bands;
    int pass_samples;  // samples of the current pass, 1 to 16
    float ortho_width;
    float ortho_height;
    float fov;  // radians
    float sensor_word;
    int sensor_type;
    int projection_type;
    uint terrain_following;
    int directional_sky_offset;  // -1 none
    float camera_transform[16];  // camera-to-world, row-major
    vec4 sun_direction;          // towards the sun, w = 0
    vec4 hosek_wilkie_sun;
    float scene_x_size;
    float scene_y_size;
    float top_height;  // largest z of the scene bounds
    float num_repetitions;
    uint emission_mode;
    int spectral_param_count;  // band wavelengths follow in the spectral table
    uint has_primitive_temperatures;
    int matrix_set_id;
    uint sided_sif_fields;  // both SIF face StateFields are registered
    int primitive_count;
    int band_count;
    uint input_flags;
    int sun_offset;
    int sky_offset;  // -1 none
    int max_depth;
    int hosek_wilkie_offset;  // -1 none
    int first_sample;         // of the current pass
    int spp;
    int first_row;  // of the current submit
    int rows;
    int rr_depth;
    int medium_count;
    int medium_index_count;
    float bottom_height;  // smallest z of the scene bounds
    uint output_flags;
    int max_output_order;
    int order_planes;  // max_output_order + 2 with scattering orders, else 0
    uint homogeneous_orders;
};

#ifdef __cplusplus
static_assert(sizeof(BackwardOpticalParams) == 256);
}  // namespace orvik::vulkan
#endif

#endif
