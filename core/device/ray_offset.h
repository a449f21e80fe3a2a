// Robust ray-origin offset off a surface, after Wächter and Binder, "A Fast
// and Robust Method for Avoiding Self-Intersection" (Ray Tracing Gems, 2019):
// move the point a few units in the last place along the normal, and by a
// fixed absolute step near the origin where ulps are tiny.
#pragma once

#include "core/device/host_device.h"
#include "core/device/vec3.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvik {

// Writes to out the point moved off the surface to the side the ray leaves
// on: the normal is turned to face the direction first (a NaN dot product
// also turns it). Units are those of the point.
ORVIK_HD inline void offset_ray_origin(const float point[3], const float normal[3], const float direction[3],
                                       float out[3]) {
    const float dot = normal[0] * direction[0] + normal[1] * direction[1] + normal[2] * direction[2];
    const float sign = (dot >= 0.0f) ? 1.0f : -1.0f;
    for (int k = 0; k < 3; ++k) {
        const float p = point[k];
        const float n = sign * normal[k];
        if (fabsf(p) < 1.0f / 32.0f) {
            out[k] = p + n * (1.0f / 65536.0f);
            continue;
        }
        const int32_t ulps = static_cast<int32_t>(n * 256.0f);  // truncated toward zero
        int32_t bits;
        memcpy(&bits, &p, sizeof bits);
        bits = (p > 0.0f) ? bits + ulps : bits - ulps;
        memcpy(&out[k], &bits, sizeof bits);
    }
}

// Returns the point moved off the surface to the side `direction` leaves on.
ORVIK_HD inline Vec3f offset_ray_origin(const float point[3], const float normal[3], Vec3f direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    float out[3];
    offset_ray_origin(point, normal, d, out);
    return Vec3f{out[0], out[1], out[2]};
}

}  // namespace orvik
