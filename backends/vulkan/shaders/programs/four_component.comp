// four_component.spv: sunlit/shaded soil/leaf classification of an
// orthographic view, one invocation per pixel; the twin of the CPU imager's
// pixel (backends/cpu/transport/four_component_pixel.h): the same stream, rays,
// classes and label rule.
#version 460
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "shared/four_component_records.h"
#include "shared/optical_records.h"

layout(local_size_x = FOUR_COMPONENT_TILE, local_size_y = FOUR_COMPONENT_TILE) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT top_level;
layout(std430, set = 0, binding = 1) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 2) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 3) readonly buffer Meshes { OpticalMeshRecord mesh_records[]; };
layout(std430, set = 0, binding = 4) readonly buffer Instances { FourComponentInstanceRecord instance_records[]; };
layout(std430, set = 0, binding = 5) writeonly buffer Labels { uint labels[]; };
layout(std430, set = 0, binding = 6) writeonly buffer Fractions { vec4 fractions[]; };
layout(std430, set = 0, binding = 7) buffer PassState { uvec4 pass_state[]; };
layout(push_constant, std430) uniform Push { FourComponentPushConstants push; };

#include "lib/camera.glsl"
#include "lib/four_component_class.glsl"
#include "lib/pcg32.glsl"
#include "lib/preliminary_hit.glsl"
#include "lib/ray_offset.glsl"
#include "lib/repetition.glsl"
#include "lib/scene_trace.glsl"

const float kRayEnd = 1e30;
const float kShadowEnd = 1e16;

SensorDescription orthographic_sensor() {
    SensorDescription sensor;
    sensor.type = kCameraOrthographic;
    sensor.width = push.width;
    sensor.height = push.height;
    for (int k = 0; k < 12; ++k) sensor.cam_xform[k] = push.camera[k];
    sensor.cam_xform[12] = 0.0;
    sensor.cam_xform[13] = 0.0;
    sensor.cam_xform[14] = 0.0;
    sensor.cam_xform[15] = 1.0;
    sensor.ortho_width = push.ortho_width;
    sensor.ortho_height = push.ortho_height;
    return sensor;
}

void main() {
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (pixel.x >= push.width || pixel.y >= push.height) return;
    uint index = uint(pixel.y) * uint(push.width) + uint(pixel.x);
    SensorDescription sensor = orthographic_sensor();
    vec3 sun = vec3(push.sun_x, push.sun_y, push.sun_z);
    int instance_count = instance_records.length();

    ivec4 counts = ivec4(0);
    Pcg32 rng;
    seed(rng, uvec2(index, 0u), uvec2(1u, 0u));
    if (push.first_sample > 0) {
        rng.state = pass_state[2u * index].xy;
        counts = ivec4(pass_state[2u * index + 1u]);
    }
    for (int sample_index = 0; sample_index < push.pass_samples; ++sample_index) {
        float u1 = next_float(rng);
        float u2 = next_float(rng);
        CameraRay ray = generate_camera_ray(sensor, pixel.x, pixel.y, u1, u2);
        if (!ray.valid) continue;
        vec3 origin = enter_repetitive_tile(ray.origin, ray.direction, push.num_repetitions, push.scene_x_size,
                                            push.scene_y_size, push.scene_top);
        rayQueryEXT query;
        rayQueryInitializeEXT(query, top_level, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayStart, ray.direction,
                              kRayEnd);
        while (rayQueryProceedEXT(query)) {
        }
        if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) continue;
        int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        vec3 position = origin + rayQueryGetIntersectionTEXT(query, true) * ray.direction;
        vec3 normal = vec3(0.0, 0.0, 1.0);
        if (instance >= 0 && instance < instance_count) {
            OpticalMeshRecord mesh = mesh_records[instance_records[instance].mesh_id];
            uvec4 tri = triangles[mesh.first_triangle + primitive];
            vec3 ng = triangle_geometric_normal(positions[mesh.first_vertex + int(tri.x)].xyz,
                                                positions[mesh.first_vertex + int(tri.y)].xyz,
                                                positions[mesh.first_vertex + int(tri.z)].xyz);
            normal = normalized_or(transform_normal(rayQueryGetIntersectionObjectToWorldEXT(query, true), ng), normal);
        }
        bool soil = push.terrain_instance_id >= 0 && instance == push.terrain_instance_id;
        // The face turned from the sun counts as lit when nothing blocks the
        // sun ray from its sun side.
        if (dot(normal, sun) < 0.0) normal = -normal;
        vec3 shadow_origin = offset_ray_origin(position, normal, sun);
        bool shaded = occluded_through_tiles(push.num_repetitions, push.scene_x_size, push.scene_y_size,
                                             shadow_origin, sun, kShadowEnd, SceneHeights(-3.0e38, push.scene_top));
        counts[four_component_class(soil, shaded)] += 1;
    }
    if (push.num_samples - push.first_sample > push.pass_samples) {
        pass_state[2u * index] = uvec4(rng.state, 0u, 0u);
        pass_state[2u * index + 1u] = uvec4(counts);
        return;
    }
    vec4 pixel_fractions;
    labels[index] = classify_four_component_pixel(counts, push.num_samples, pixel_fractions);
    fractions[index] = pixel_fractions;
}
