// Robust ray-origin offset off a surface, the twin of core/device/ray_offset.h.
#ifndef ORVIK_LIB_RAY_OFFSET_GLSL
#define ORVIK_LIB_RAY_OFFSET_GLSL

// The point moved off the surface to the side the ray leaves on.
vec3 offset_ray_origin(vec3 point, vec3 normal, vec3 direction) {
    float d = normal.x * direction.x + normal.y * direction.y + normal.z * direction.z;
    float sign = (d >= 0.0) ? 1.0 : -1.0;
    vec3 moved;
    for (int k = 0; k < 3; ++k) {
        float p = point[k];
        float n = sign * normal[k];
        if (abs(p) < 1.0 / 32.0) {
            moved[k] = p + n * (1.0 / 65536.0);
            continue;
        }
        int ulps = int(n * 256.0);  // truncated toward zero
        int bits = floatBitsToInt(p);
        moved[k] = intBitsToFloat(p > 0.0 ? bits + ulps : bits - ulps);
    }
    return moved;
}

#endif
