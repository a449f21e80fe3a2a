// Prelude of the records that C++ and the GLSL programs of _trace_vk share.
//
// A shared record is a plain struct written once, in the words both
// languages read alike: float, int, uint, and the GLSL vector names. GLSL
// includes such headers as they are (std430 layout); C++ gets the GLSL type
// names from this prelude, and default member values through ORVIK_INIT,
// which GLSL drops.
//
// Layout rules of std430 that keep C++ and GLSL offsets equal: 4-byte
// scalars and arrays of them anywhere; vec2/uvec2 at 8-byte offsets;
// vec4/uvec4 at 16-byte offsets. No vec3 members, no 64-bit or 8/16-bit
// types.
#ifndef ORVIK_CORE_DEVICE_SHARED_RECORD_H
#define ORVIK_CORE_DEVICE_SHARED_RECORD_H

#ifdef __cplusplus
#include <cstdint>

namespace orvik::glsl {

using uint = std::uint32_t;
struct alignas(8) vec2 {
    float x, y;
};
struct alignas(8) uvec2 {
    uint x, y;
};
struct alignas(8) ivec2 {
    int x, y;
};
struct alignas(16) vec4 {
    float x, y, z, w;
};
struct alignas(16) uvec4 {
    uint x, y, z, w;
};
struct alignas(16) ivec4 {
    int x, y, z, w;
};

static_assert(sizeof(int) == 4 && sizeof(float) == 4, "GLSL int and float are 32-bit");
static_assert(sizeof(vec2) == 8 && sizeof(uvec2) == 8 && sizeof(vec4) == 16 && sizeof(uvec4) == 16);

}  // namespace orvik::glsl

#define ORVIK_INIT(...) = __VA_ARGS__
#else
#define ORVIK_INIT(value)
#endif

#endif
