#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "microwave_twin_records.h"

TWIN_TABLES(MicrowaveCase, MicrowaveResult)
layout(std430, binding = 2) readonly buffer PassiveSoil { float passive_soil_table[]; };
layout(std430, binding = 3) readonly buffer ActiveSoil { float active_soil_table[]; };
layout(std430, binding = 4) readonly buffer DihedralGround { float dihedral_ground_table[]; };
layout(std430, binding = 5) readonly buffer TrunkResponse { float trunk_response_table[]; };
layout(std430, binding = 6) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, binding = 7) readonly buffer AzimuthCdf { float azimuth_cdf[]; };

#include "lib/microwave_crowns.glsl"
#include "lib/microwave_wavefront.glsl"

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    MicrowaveCase c = cases[i];
    MicrowaveCosineNode node = microwave_cosine_node(c.nodes, c.mu);
    results[i].node_fraction = node.fraction;
    results[i].node_lower = node.lower;
    results[i].interpolated = interpolate_cosine_table(c.table, c.row_class, c.nodes, c.columns, c.column, c.mu);
    float t = slab_transmittance(c.extinction_per_m, c.length_m);
    results[i].slab = t;
    results[i].atmosphere = atmosphere_transmittance(c.atmosphere_tau, c.mu);
    results[i].sky = sky_brightness_k(c.air_temperature_k, c.atmosphere_tau, c.mu);
    results[i].emission = vegetation_segment_emission(c.air_temperature_k, c.albedo, t);
    results[i].backscatter = vegetation_backscatter(c.phase_back_per_sr, c.mu, t);
    results[i].passive = compose_passive_channel(c.scene_value, c.air_temperature_k, c.atmosphere_tau, c.mu);
    results[i].active_value = compose_active_channel(c.scene_value, c.atmosphere_tau, c.mu);
    results[i].bin = uniform_bin_index(c.mu, -1.0, 1.0, c.incident_bins);
    results[i].cdf_bin = sample_cdf_bin(false, c.cosine_offset, c.scattered_bins, c.u.x);
    MuellerSample s = sample_mueller_direction(c.cosine_offset, c.azimuth_offset, c.incident_bins,
                                               c.scattered_bins, c.azimuth_bins, c.mu, c.u.x, c.u.y, c.u.z, c.u.w);
    results[i].cos_scattered = s.cos_scattered;
    results[i].sample_azimuth = s.azimuth;
    results[i].cell = s.cell;
    results[i].back_cell = c.incident_bins > 0 && c.scattered_bins > 0 && c.azimuth_bins > 0
                               ? backscatter_mueller_cell(c.incident_bins, c.scattered_bins, c.azimuth_bins, c.mu)
                               : -1;
    results[i].dihedral = trunk_dihedral_index(c.mu, c.azimuth);
    MicrowaveCrownStep step = microwave_crown_step(c.crown_current, c.crown_hit, c.crown_back_face != 0u,
                                                   c.crown_inward != 0u);
    results[i].crown_stretch = step.stretch;
    results[i].crown_after = step.after;
}
