// Case and result records of the camera and radiometer twins, read by C++
// and GLSL alike. GLSL includes lib/camera.glsl first for SensorDescription.
#ifndef ORVIK_TESTS_CAMERA_TWIN_RECORDS_H
#define ORVIK_TESTS_CAMERA_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include "core/scene/settings.h"

namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::uvec2;
using glsl::vec4;
#endif

struct CameraCase {
    vec4 sun;       // unit sun direction of the radiometer samplers
    vec4 position;  // a hit of the main ray for project_ray_differentials
    vec4 normal;
    vec4 du;  // world gradients of the texture coordinates
    vec4 dv;
    int x;  // the pixel and its jitter
    int y;
    float jx;
    float jy;
    float ua;  // sample_sun_or_sensor_cone's uniforms
    float ub;
    float uc;
    uint unused;
    uvec2 photon;  // sample_radiometer_direction draws from photon_stream(photon)
    uvec2 unused2;
    SensorDescription sensor;
};

struct CameraResult {
    vec4 origin;  // generate_camera_ray
    vec4 direction;
    vec4 x_origin;  // camera_ray_differentials of that ray
    vec4 x_direction;
    vec4 y_origin;
    vec4 y_direction;
    vec4 axis;       // camera_axis
    vec4 cone;       // sample_sun_or_sensor_cone's direction
    vec4 drawn;      // sample_radiometer_direction's direction
    float footprint[8];  // project_ray_differentials, in its field order
    uint ray_valid;
    uint differential_valid;
    uint footprint_valid;
    float cone_weight;
    float drawn_weight;
    uint unused[3];
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
