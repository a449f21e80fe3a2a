// The ray and hit records of the closest-hit query: what trace.spv reads and
// writes per ray, read by C++ and GLSL alike (core/device/shared_record.h).
#ifndef ORVIK_SHADERS_SHARED_TRACE_RECORDS_H
#define ORVIK_SHADERS_SHARED_TRACE_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

// One ray, 32 bytes. Distances are in units of the direction's length.
struct TraceRay {
    float origin_x;
    float origin_y;
    float origin_z;
    float t_min;
    float direction_x;  // not normalised
    float direction_y;
    float direction_z;
    float t_max;
};

// What the traversal found, 32 bytes. front_face follows the CPU module's
// facing: non-zero when the ray meets the side opposite the world normal
// (P1 - P0) x (P2 - P0) of the placed triangle.
struct TraceHit {
    float t;
    int instance;   // the instance's custom index
    int primitive;  // triangle within the instance's mesh
    uint hit;
    float u;  // barycentric weight of the second vertex
    float v;  // barycentric weight of the third vertex
    uint front_face;
    uint reserved;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan
#endif

#endif
