// Records of the closest-hit queries: the ray that goes in and the hit that
// comes out. Backend-neutral so that every backend's query fills the same
// record and the shading code reads one layout.
#pragma once

#include <cstddef>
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

// Destination of a closest-hit batch as separate columns (the arrays a
// binding returns), so that worker threads write the results in place.
struct ClosestHitColumns {
    float* t;                      // N
    int32_t* instance_id;          // N
    int32_t* primitive_id;         // N
    int32_t* global_primitive_id;  // N
    bool* hit;                     // N
    bool* back_face;               // N
    float* normal;                 // N x 3, the shading normal
    float* geometric_normal;       // N x 3
    int32_t* material_id;          // N

    void store(size_t i, const ClosestHit& h) const {
        t[i] = h.t;
        instance_id[i] = h.instance_index;
        primitive_id[i] = h.primitive_id;
        global_primitive_id[i] = h.global_primitive_id;
        hit[i] = h.hit != 0;
        back_face[i] = h.back_face != 0;
        for (size_t k = 0; k < 3; ++k) {
            normal[3 * i + k] = h.shading_normal[k];
            geometric_normal[3 * i + k] = h.geometric_normal[k];
        }
        material_id[i] = h.material_id;
    }
};

// The default record, which misses copy: GCC builds a fresh one with `rep
// stos`, several times the cost of the copy, on the path most short rays
// (the energy balance's) take.
extern const ClosestHit kClosestMissRecord;

// Returns the miss record of a query with the given tmax.
inline ClosestHit closest_miss(float tmax) {
    ClosestHit miss = kClosestMissRecord;
    miss.t = tmax;
    return miss;
}

}  // namespace orvik
