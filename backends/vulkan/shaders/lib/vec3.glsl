// The vector helpers of core/device/vec3.h that GLSL has no built-in for:
// normalisation written as the host writes it (GLSL's normalize of a zero
// vector is undefined; this one gives NaN, as the host's validity checks
// expect) and finiteness tests.
#ifndef ORVIK_LIB_VEC3_GLSL
#define ORVIK_LIB_VEC3_GLSL

vec3 vec3_normalize(vec3 a) { return a / sqrt(dot(a, a)); }

bool is_finite(float v) { return !isnan(v) && !isinf(v); }

bool is_finite(vec3 a) { return is_finite(a.x) && is_finite(a.y) && is_finite(a.z); }

#endif
