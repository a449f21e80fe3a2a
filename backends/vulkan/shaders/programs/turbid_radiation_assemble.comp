// The resident Turbid radiation stage around the leaf transport: pass 0
// expands the resident samples into the per-sample arrays of
// turbid_leaf_rrt.spv; pass 1 splits each sample into its sunlit and shaded
// leaf as the CPU stage does (backends/cpu/processes/turbid_radiation.cpp),
// writing the state planes and both spectra; pass 2 walks each owner's
// samples in order for one band and writes its group record.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "shared/turbid_radiation_records.h"
#include "shared/turbid_kernel_records.h"
#include "lib/turbid_leaf_split.glsl"

layout(local_size_x = TURBID_RADIATION_GROUP) in;

layout(std430, binding = TURBID_RADIATION_BINDING_SAMPLES) readonly buffer Samples { uint sample_words[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_OFFSETS) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_TOP) readonly buffer Top { float top[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_BOTTOM) readonly buffer Bottom { float bottom[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_DIRECT_TOP) readonly buffer DirectTop { float direct_top[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_DIRECT_BOTTOM) readonly buffer DirectBottom { float direct_bottom[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_SUNLIT) readonly buffer Sunlit { float sunlit_probability[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_WAVELENGTHS) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_STATE) buffer State { float planes[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_CONVERGENCE) writeonly buffer Convergence { uint convergence[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_DIRECT_SPECTRUM) buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_DIFFUSE_SPECTRUM) buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_GROUPS) writeonly buffer Groups { TurbidRadiationGroupRecord groups[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_MEDIA) readonly buffer OwnerMedia { int owner_media[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_INSTANCES) readonly buffer OwnerInstances { int owner_instances[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_ACTIVE_OFFSETS) readonly buffer OwnerActiveOffsets { uint owner_active_offsets[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_ACTIVE_MEDIA) readonly buffer OwnerActiveMedia { int owner_active_media[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_OWNER_ACTIVE_INSTANCES) readonly buffer OwnerActiveInstances { int owner_active_instances[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_SAMPLE_POSITIONS) writeonly buffer SamplePositions { vec4 sample_positions[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_SAMPLE_NORMALS) writeonly buffer SampleNormals { vec4 sample_normals[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_SAMPLE_MEDIA) writeonly buffer SampleMedia { int sample_media[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_SAMPLE_INSTANCES) writeonly buffer SampleInstances { int sample_instances[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_ACTIVE_OFFSETS) writeonly buffer ActiveOffsets { uint active_offsets[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_ACTIVE_MEDIA) writeonly buffer ActiveMedia { int active_media[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_ACTIVE_INSTANCES) writeonly buffer ActiveInstances { int active_instances[]; };
layout(std430, binding = TURBID_RADIATION_BINDING_DRIVER_FRACTION) readonly buffer DriverFraction { float driver_fraction[]; };
layout(push_constant) uniform Push { TurbidRadiationPushConstants push; };

// The host checked that the offsets rise from 0 to n_samples, below 2^31.
#include "lib/turbid_owner_offsets.glsl"

float sample_float(uint s, uint word) { return uintBitsToFloat(sample_words[s * TURBID_SAMPLE_WORDS + word]); }

void unpack_sample(uint s) {
    uint k = owner_of(s, push.n_owners);
    sample_positions[s] = vec4(sample_float(s, 2u), sample_float(s, 3u), sample_float(s, 4u), 0.0);
    sample_normals[s] = vec4(sample_float(s, 5u), sample_float(s, 6u), sample_float(s, 7u), 0.0);
    sample_media[s] = owner_media[k];
    sample_instances[s] = owner_instances[k];
    // Owner j's samples each take its whole active list: the lists of the
    // owners before k and of k's earlier samples come first.
    uint base = 0u;
    for (uint j = 0u; j < k; ++j) {
        base += (owner_offset(j + 1u) - owner_offset(j)) * (owner_active_offsets[j + 1u] - owner_active_offsets[j]);
    }
    uint first = owner_active_offsets[k];
    uint count = owner_active_offsets[k + 1u] - first;
    base += (s - owner_offset(k)) * count;
    if (s == 0u) active_offsets[0] = 0u;
    active_offsets[s + 1u] = base + count;
    for (uint i = 0u; i < count; ++i) {
        active_media[base + i] = owner_active_media[first + i];
        active_instances[base + i] = owner_active_instances[first + i];
    }
}

uint plane_index(uint plane, uint s) { return plane * push.n_samples + s; }

void store_side(uint first_plane, uint s, float top_sum, float bottom_sum, float apar, float apar_total) {
    planes[plane_index(first_plane + 0u, s)] = top_sum;     // absorbed_sw_top
    planes[plane_index(first_plane + 1u, s)] = bottom_sum;  // absorbed_sw_bottom
    planes[plane_index(first_plane + 2u, s)] = bottom_sum + top_sum;  // absorbed_sw_direct
    planes[plane_index(first_plane + 3u, s)] = apar;
    planes[plane_index(first_plane + 14u, s)] = apar_total;
}

void assemble_sample(uint s) {
    uint k = owner_of(s, push.n_owners);
    uint n = push.n_samples;
    uint bands = push.n_bands;
    float p = clamp_turbid_sunlit_probability(sunlit_probability[s]);
    float sunlit_top = 0.0, sunlit_bottom = 0.0, shaded_top = 0.0, shaded_bottom = 0.0;
    float sunlit_apar = 0.0, shaded_apar = 0.0, sunlit_par = 0.0, shaded_par = 0.0;
    for (uint b = 0u; b < bands; ++b) {
        uint at = b * n + s;
        TurbidLeafSplit split = split_turbid_leaf_exposure(p, top[at], bottom[at], direct_top[at], direct_bottom[at]);
        float sun_total = split.sun_bottom + split.sun_top;
        float shade_total = split.shade_bottom + split.shade_top;
        uint out_at = 3u * (s * bands + b);
        direct_spectrum[out_at] = sun_total;
        direct_spectrum[out_at + 1u] = split.sun_top;
        direct_spectrum[out_at + 2u] = split.sun_bottom;
        diffuse_spectrum[out_at] = shade_total;
        diffuse_spectrum[out_at + 1u] = split.shade_top;
        diffuse_spectrum[out_at + 2u] = split.shade_bottom;
        sunlit_top += split.sun_top;
        sunlit_bottom += split.sun_bottom;
        shaded_top += split.shade_top;
        shaded_bottom += split.shade_bottom;
        float q = turbid_par_photons_per_joule(wavelengths[b]);
        if (q != 0.0) {
            float f = driver_fraction[k * bands + b];
            sunlit_apar += f * q * sun_total;
            shaded_apar += f * q * shade_total;
            sunlit_par += q * sun_total;
            shaded_par += q * shade_total;
        }
    }
    planes[plane_index(TURBID_STATE_PLANE_P_SUN, s)] = p;
    planes[plane_index(TURBID_STATE_PLANE_WEIGHT, s)] = sample_float(s, 8u);
    store_side(TURBID_STATE_PLANE_SUNLIT, s, sunlit_top, sunlit_bottom, sunlit_apar, sunlit_par);
    store_side(TURBID_STATE_PLANE_SHADED, s, shaded_top, shaded_bottom, shaded_apar, shaded_par);
    convergence[s] = TURBID_STATE_CONVERGED_BOTH;
}

void assemble_group(uint pair) {
    uint bands = push.n_bands;
    uint k = pair / bands;
    uint b = pair % bands;
    uint first = owner_offset(k);
    uint last = owner_offset(k + 1u);
    TurbidRadiationGroupRecord g;
    g.leaf_area = 0.0;
    g.p_sun = 0.0;
    g.absorbed_sw_direct = 0.0;
    g.absorbed_sw_diffuse = 0.0;
    g.absorbed_sw_expected = 0.0;
    g.support = last - first;
    g.unused = 0u;
    for (uint s = first; s < last; ++s) g.leaf_area += planes[plane_index(TURBID_STATE_PLANE_WEIGHT, s)];
    if (g.leaf_area > 0.0) {
        for (uint s = first; s < last; ++s) {
            float t = planes[plane_index(TURBID_STATE_PLANE_WEIGHT, s)] / g.leaf_area;
            float p = planes[plane_index(TURBID_STATE_PLANE_P_SUN, s)];
            uint at = 3u * (s * bands + b);
            float sunlit = direct_spectrum[at];
            float shaded = diffuse_spectrum[at];
            g.p_sun += p * t;
            g.absorbed_sw_direct += sunlit * t;
            g.absorbed_sw_diffuse += shaded * t;
            g.absorbed_sw_expected += turbid_expected_absorption(p, sunlit, shaded) * t;
        }
    }
    groups[pair] = g;
}

void main() {
    uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    uint index = group * TURBID_RADIATION_GROUP + gl_LocalInvocationID.x;
    if (push.pass == TURBID_RADIATION_PASS_GROUPS) {
        if (index < push.n_owners * push.n_bands) assemble_group(index);
        return;
    }
    if (index >= push.n_samples) return;
    if (push.pass == TURBID_RADIATION_PASS_UNPACK) {
        unpack_sample(index);
    } else {
        assemble_sample(index);
    }
}
