// Case and result records of the twin programs, read by C++ and GLSL alike
// (see core/device/shared_record.h). Vectors travel as vec4 with w unused.
#ifndef ORVIK_TESTS_TWIN_RECORDS_H
#define ORVIK_TESTS_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::ivec2;
using glsl::uint;
using glsl::uvec2;
using glsl::vec4;
#endif

// Every twin program: cases at binding 0, results at binding 1, this push block.
const uint kTwinCaseBinding = 0u;
const uint kTwinResultBinding = 1u;
const uint kTwinWorkgroupSize = 64u;

struct TwinPush {
    uint count;   // cases in the table
    uint grid_x;  // workgroups along x of the dispatch grid
};

// How a Pcg32Case seeds its stream.
const uint kSeedExplicit = 0u;  // seed(a, b)
const uint kSeedPixel = 1u;     // pixel_stream(pixel a, pass b)
const uint kSeedPhoton = 2u;    // photon_stream(photon a)
const uint kSeedSample = 3u;    // sample_stream(element a, sample b, sequence c)
const uint kSeedKeyed = 4u;     // keyed_stream(a, b, c)

struct Pcg32Case {
    uint seeding;
    uint unused;
    uvec2 a;  // (low, high) words of a 64-bit value
    uvec2 b;
    uvec2 c;
};

// From the seeded stream: six next_u32, three next_float, one next3, and
// the stream afterwards.
struct Pcg32Result {
    uint draws[6];
    float uniforms[3];
    float triple[3];
    uvec2 state;
    uvec2 inc;
};

struct FrameCase {
    vec4 normal;  // unit normal of make_frame
    vec4 local;   // a local direction for to_world, sin_phi and cos_phi
    float u1;     // sample_cosine_hemisphere's uniforms
    float u2;
    float cosine;  // for sin_theta_from_cos and tan_theta_from_cos
    float unused;
};

struct FrameResult {
    vec4 tangent;
    vec4 bitangent;
    vec4 world;       // make_frame(normal).to_world(local)
    vec4 round_trip;  // to_local of world
    vec4 hemisphere;  // sample_cosine_hemisphere(u1, u2)
    float sin_theta;
    float tan_theta;
    float sin_phi;
    float cos_phi;
};

struct SamplingCase {
    vec4 normal;  // of sample_cosine_direction and draw_cosine_direction
    vec4 v0;      // the triangle of triangle_position
    vec4 v1;
    vec4 v2;
    float u1;  // the uniforms of sample_cosine_direction and sample_triangle
    float u2;
    float cos_theta;  // of cosine_hemisphere_pdf
    float area;       // of triangle_pdf
    uvec2 photon;     // draw_cosine_direction draws from photon_stream(photon)
    uvec2 unused;
};

struct SamplingResult {
    vec4 direction;  // sample_cosine_direction(normal, u1, u2)
    vec4 drawn;      // draw_cosine_direction(normal, photon_stream(photon))
    vec4 position;   // triangle_position(v0, v1, v2, sample_triangle(u1, u2))
    float pdf;       // cosine_hemisphere_pdf(cos_theta)
    float triangle_pdf;
    float a;  // sample_triangle(u1, u2)
    float b;
};

struct RayOffsetCase {
    vec4 point;
    vec4 normal;
    vec4 direction;
};

struct UniformBinCase {
    float value;
    float range;
    int count;
    int unused;
};

// Accumulators that the fixed-point program's cases share; slot s adds at
// the exponent kFixedPointFirstExponent + s x kFixedPointExponentStep, and
// the first word of the next result counts the adds past the range.
const uint kFixedPointSlots = 8u;
const uint kFixedPointFirstExponent = 40u;
const uint kFixedPointExponentStep = 12u;

struct PlanckCase {
    float wavelength_nm;
    float temperature_k;
};

struct WallCase {
    float scene_x_size;
    float scene_y_size;
    float unused[2];
    vec4 origin;
    vec4 direction;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
