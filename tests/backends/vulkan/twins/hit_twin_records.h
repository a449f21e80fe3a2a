// Case and result records of the hit-expansion twin, read by C++ and GLSL
// alike. The program reads the scene from bindings 2 to 8: positions,
// normals, texture coordinates, triangles, mesh records, instance records,
// instance primitive offsets.
#ifndef ORVIK_TESTS_HIT_TWIN_RECORDS_H
#define ORVIK_TESTS_HIT_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec2;
using glsl::vec4;
#endif

struct HitCase {
    vec4 rows[3];  // the instance's object-to-world transform, row-major
    vec4 origin;
    vec4 direction;
    vec4 ng;            // the preliminary hit's object-space normal
    vec4 footprint_xy;  // given to make_hit_context with footprint_valid
    float t;
    int primitive;
    int instance;
    float u;
    float v;
    float pull_back;
    int instance_count;
    int band;
    float band_wavelength_nm;
    uint footprint_valid;
    uint unused[2];
};

// A ray of the query: origin with t_min in w, direction with t_max in w.
struct HitRay {
    vec4 origin;
    vec4 direction;
};

struct HitResult {
    vec4 position;
    vec4 shading_normal;
    vec4 geometric_normal;
    vec4 du;
    vec4 dv;
    vec2 uv;
    float t;
    int material_id;
    int primitive_id;
    int global_primitive_id;
    int instance_index;
    uint hit;
    uint back_face;
    uint has_uv;
    // make_hit_context of the record
    float context_footprint[8];  // dudx, dvdx, dudy, dvdy, footprint_xy
    int context_band;
    float context_wavelength;
    uint context_back_face;
    uint unused;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
