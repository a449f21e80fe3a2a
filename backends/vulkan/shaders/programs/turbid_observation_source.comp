// The spectral source of a resident TurbidField (turbid/field_spectral_sources.cpp):
// front and back, per cell, bin and band, the leaf-area-weighted mean
// emission of the cell's samples in the bin. Pass 0 sums the samples of
// every leaf; pass 1, level by level from 9 up to 0, sums each split cell's
// children and turns those children's sums into means (each child has one
// parent, so no two invocations touch the same value), the roots at level 0.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_field_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/planck.glsl"
#include "lib/turbid_field.glsl"

layout(local_size_x = TURBID_KERNEL_GROUP) in;

layout(std430, binding = 0) readonly buffer Samples { float sample_words[]; };  // 24 words each
layout(std430, binding = 1) readonly buffer Values { float values[]; };
layout(std430, binding = 2) readonly buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, binding = 3) readonly buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, binding = 4) readonly buffer Offsets { uvec2 owner_offsets[]; };
layout(std430, binding = 5) readonly buffer Cells { uint cell_words[]; };  // 6 words each
layout(std430, binding = 6) readonly buffer Bounds { vec4 bounds[]; };
layout(std430, binding = 7) readonly buffer Bins { float bin_words[]; };  // 8 words each
layout(std430, binding = 8) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, binding = 9) readonly buffer TableA { float table_a[]; };
layout(std430, binding = 10) readonly buffer TableB { float table_b[]; };
layout(std430, binding = 11) buffer Front { float front[]; };
layout(std430, binding = 12) buffer Back { float back[]; };
layout(push_constant) uniform Push { TurbidObservationSourcePushConstants push; };

const uint kSampleWords = 24u;
const uint kTemperatureField = 6u;
const uint kPhiFField = 10u;

uint invocation() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * TURBID_KERNEL_GROUP + gl_LocalInvocationID.x;
}

uint cell_word(uint cell, uint w) { return cell_words[6u * cell + w]; }
bool is_leaf(uint cell) { return cell + 1u >= push.cell_count || cell_word(cell + 1u, 2u) != cell; }
float bin_weight(uint cell, uint bin) { return bin_words[8u * (cell * kTurbidFieldBinCount + bin)]; }

// Thermal: the emissivity times the Planck radiance of the sunlit and shaded
// temperatures, blended by p_sun; front and back alike.
void thermal_emission(uint s, uint band, out float f, out float g) {
    uint n = push.sample_count;
    float p = values[TURBID_STATE_PLANE_P_SUN * n + s];
    float sun = values[(TURBID_STATE_PLANE_SUNLIT + kTemperatureField) * n + s];
    float shade = values[(TURBID_STATE_PLANE_SHADED + kTemperatureField) * n + s];
    float lambda = wavelengths[band];
    f = (p * planck_spectral_radiance_nm(lambda, sun) + (1.0 - p) * planck_spectral_radiance_nm(lambda, shade)) *
        table_a[band];
    g = f;
}

// SIF: the yields of both leaves times their absorbed excitation, through
// the forward (table A) and backward (table B) matrices. The spectra hold
// (total, top, bottom) per sample and excitation band, sunlit in the direct
// and shaded in the diffuse table.
void sif_emission(uint s, uint band, out float f, out float g) {
    uint n = push.sample_count;
    uint k_count = push.excitation_count;
    float p = values[TURBID_STATE_PLANE_P_SUN * n + s];
    bool own_yield = push.scalar < 0.0;
    float sunlit_yield = own_yield ? values[(TURBID_STATE_PLANE_SUNLIT + kPhiFField) * n + s] : push.scalar;
    float shaded_yield = own_yield ? values[(TURBID_STATE_PLANE_SHADED + kPhiFField) * n + s] : push.scalar;
    float ys = p * sunlit_yield;
    float yh = (1.0 - p) * shaded_yield;
    f = 0.0;
    g = 0.0;
    for (uint k = 0u; k < k_count; ++k) {
        uint at = 3u * (s * k_count + k);
        float top = ys * direct_spectrum[at + 1u] + yh * diffuse_spectrum[at + 1u];
        float bottom = ys * direct_spectrum[at + 2u] + yh * diffuse_spectrum[at + 2u];
        float forward = table_a[band * k_count + k];
        float backward = table_b[band * k_count + k];
        f += forward * bottom + backward * top;
        g += forward * top + backward * bottom;
    }
}

// Pass 0, run by the (leaf, bin 0, band 0) invocation for the whole leaf:
// the sums of the leaf's samples, every bin and band.
void leaf_pass(uint i) {
    uint bands = push.band_count;
    if (i % (kTurbidFieldBinCount * bands) != 0u) return;
    uint cell = i / (kTurbidFieldBinCount * bands);
    if (cell >= push.cell_count || !is_leaf(cell) || cell_word(cell, 5u) == 0u) return;
    uint owner = cell_word(cell, 3u);
    uint depth = cell_word(cell, 4u);
    uint path = cell_word(cell, 0u);
    vec3 lo = bounds[2u * owner].xyz;
    vec3 hi = bounds[2u * owner + 1u].xyz;
    for (uint s = owner_offsets[owner].x; s < owner_offsets[owner + 1u].x; ++s) {
        vec3 position = vec3(sample_words[kSampleWords * s + 2u], sample_words[kSampleWords * s + 3u],
                             sample_words[kSampleWords * s + 4u]);
        if (morton_code_in_bounds(position, lo, hi, depth) != path) continue;
        uint bin = turbid_field_orientation_bin(vec3(sample_words[kSampleWords * s + 5u],
                                                     sample_words[kSampleWords * s + 6u],
                                                     sample_words[kSampleWords * s + 7u]));
        if (bin >= kTurbidFieldBinCount) continue;
        float a = sample_words[kSampleWords * s + 8u];
        for (uint band = 0u; band < bands; ++band) {
            float f = 0.0;
            float g = 0.0;
            if (push.source_kind == 1u) thermal_emission(s, band, f, g);
            if (push.source_kind == 2u) sif_emission(s, band, f, g);
            uint at = (cell * kTurbidFieldBinCount + bin) * bands + band;
            front[at] += a * f;
            back[at] += a * g;
        }
    }
}

void to_mean(uint cell, uint bin, uint at) {
    float w = bin_weight(cell, bin);
    front[at] = w > 0.0 ? front[at] / w : 0.0;
    back[at] = w > 0.0 ? back[at] / w : 0.0;
}

void level_pass(uint i) {
    uint bands = push.band_count;
    uint cell = i / (kTurbidFieldBinCount * bands);
    if (cell >= push.cell_count || cell_word(cell, 4u) != push.level) return;
    uint bin = (i / bands) % kTurbidFieldBinCount;
    uint band = i % bands;
    uint stride = kTurbidFieldBinCount * bands;
    if (!is_leaf(cell)) {
        float f = 0.0;
        float g = 0.0;
        // The subtree follows the cell in pre-order; its children name it.
        for (uint c = cell + 1u; c < push.cell_count && cell_word(c, 4u) > push.level; ++c) {
            if (cell_word(c, 2u) != cell) continue;
            uint at = c * stride + bin * bands + band;
            f += front[at];
            g += back[at];
            to_mean(c, bin, at);
        }
        front[i] = f;
        back[i] = g;
    }
    if (push.level == 0u) to_mean(cell, bin, i);
}

void main() {
    uint i = invocation();
    if (i >= push.cell_count * kTurbidFieldBinCount * push.band_count) return;
    if (push.pass == 0u) leaf_pass(i); else level_pass(i);
}
