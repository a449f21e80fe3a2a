// Records of the closest-hit queries: the ray that goes in and the hit that
// comes out. Backend-neutral so that every backend's query fills the same
// record and the shading code reads one layout.
#pragma once

#include <cstdint>

namespace orvik {

struct QueryRay {
    float origin[3] = {0, 0, 0};
    float tmin = 0;  // in units of the direction's length
    float direction[3] = {0, 0, 1};  // not normalised
    float tmax = 0;  // in units of the direction's length
    uint32_t mask = 255;
};

struct ClosestHit {
    float t = 0;  // distance in units of the direction's length; tmax on a miss
    float position[3] = {0, 0, 0};
    float shading_normal[3] = {0, 0, 1};    // unit, world space
    float geometric_normal[3] = {0, 0, 1};  // unit, world space, facing against the ray
    float uv[2] = {0, 0};
    float du[3] = {0, 0, 0};  // world-space gradient of u over the triangle plane
    float dv[3] = {0, 0, 0};  // world-space gradient of v
    float footprint_xy[4] = {0, 0, 0, 0};  // written by the transport kernels
    uint8_t footprint_valid = 0;
    int32_t material_id = -1;
    int32_t primitive_id = -1;         // triangle within its mesh
    int32_t global_primitive_id = -1;  // numbering of n_primitives()
    int32_t instance_index = -1;
    uint8_t hit = 0;
    uint8_t back_face = 0;  // the ray met the side the geometric normal points to
    uint8_t has_uv = 0;
};

// Returns the miss record of a query with the given tmax.
inline ClosestHit closest_miss(float tmax) {
    ClosestHit miss;
    miss.t = tmax;
    return miss;
}

}  // namespace orvik
