// The push block and the per-instance record of four_component.spv, read by
// C++ and GLSL alike (core/device/shared_record.h).
//
// Bindings: 0 the top level, 1 positions (vec4 (x, y, z, 1) per vertex, all
// meshes), 2 triangles (uvec4 of mesh-local indices), 3 mesh records
// (OpticalMeshRecord: first position, 0, first triangle, material id), 4
// instance records (FourComponentInstanceRecord), 5 labels (one uint per
// pixel, row-major), 6 fractions (vec4 per pixel: sunlit soil, sunlit leaf,
// shaded soil, shaded leaf), 7 pass state (two uvec4 per pixel: the stream's
// state, then the class counts so far). Workgroups of 8 x 8 pixels; a
// dispatch draws samples first_sample .. first_sample + pass_samples - 1 and
// the last one writes labels and fractions.
#ifndef ORVIK_SHADERS_SHARED_FOUR_COMPONENT_RECORDS_H
#define ORVIK_SHADERS_SHARED_FOUR_COMPONENT_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

#define FOUR_COMPONENT_TILE 8

struct FourComponentPushConstants {
    float camera[12];  // camera-to-world, elements 0-11 of the sensor's row-major transform
    float sun_x;          // towards the sun (the emitter's direction)
    float sun_y;
    float sun_z;
    uint reserved;
    int width;
    int height;
    int num_samples;
    int terrain_instance_id;  // < 0: every hit is leaf
    float ortho_width;
    float ortho_height;
    int num_repetitions;  // 0 when the scene does not repeat
    float scene_x_size;
    float scene_y_size;
    float scene_top;  // maximum z of the scene bounds
    int first_sample;
    int pass_samples;
};

// An instance's object-to-world transform (row-major 3x4) and its mesh.
struct FourComponentInstanceRecord {
    vec4 transform_rows[3];
    int mesh_id;
    uint unused[3];
};

#ifdef __cplusplus
static_assert(sizeof(FourComponentPushConstants) == 112 && sizeof(FourComponentInstanceRecord) == 64);
static_assert(offsetof(FourComponentPushConstants, sun_x) == 48 && offsetof(FourComponentPushConstants, width) == 64 &&
              offsetof(FourComponentPushConstants, ortho_width) == 80 &&
              offsetof(FourComponentPushConstants, num_repetitions) == 88 &&
              offsetof(FourComponentPushConstants, scene_top) == 100);
}  // namespace orvik::vulkan
#endif

#endif
