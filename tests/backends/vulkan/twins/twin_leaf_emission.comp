#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "media_twin_records.h"

layout(std430, binding = 2) readonly buffer Sunlit { float instance_temperature_sunlit[]; };
layout(std430, binding = 3) readonly buffer Shaded { float instance_temperature_shaded[]; };
layout(std430, binding = 4) readonly buffer Fraction { float instance_sunlit_fraction[]; };
layout(std430, binding = 5) readonly buffer Emissivity { float instance_emissivity[]; };
layout(std430, binding = 6) readonly buffer SifBase { float instance_sif_base[]; };
layout(std430, binding = 7) readonly buffer SifSpatial { float instance_sif_spatial[]; };
layout(std430, binding = 8) readonly buffer SifOrientation { float instance_sif_orientation[]; };
layout(std430, binding = 9) readonly buffer SifJoint { float instance_sif_joint[]; };
layout(std430, binding = 10) readonly buffer SifDirectJoint { float instance_sif_direct_joint[]; };
layout(std430, binding = 11) readonly buffer SifBoundsMin { float instance_sif_bounds_min[]; };
layout(std430, binding = 12) readonly buffer SifBoundsMax { float instance_sif_bounds_max[]; };
layout(std430, binding = 13) readonly buffer SifGridDims { int instance_sif_grid_dims[]; };

#define ORVIK_INSTANCE_SIF_SOURCES
#include "lib/leaf_emission.glsl"

TWIN_TABLES(LeafEmissionCase, LeafEmissionResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LeafEmissionCase c = cases[i];
    ThermalEvaluation material =
        ThermalEvaluation(c.temperature, c.material_emissivity, c.three_temperature != 0u, c.valid != 0u);
    LeafTemperatures t = leaf_temperatures(material, InstanceThermalView(c.state_count), c.instance);
    results[i].sunlit_k = t.sunlit_k;
    results[i].shaded_k = t.shaded_k;
    results[i].sunlit_share = t.sunlit_share;
    results[i].emissivity = t.emissivity;
    results[i].needs_sun_test = t.needs_sun_test ? 1u : 0u;
    results[i].from_instance = t.from_instance ? 1u : 0u;
    float w = leaf_sunlit_weight(t, c.visibility);
    results[i].weight = w;
    results[i].radiance =
        leaf_thermal_radiance(c.wavelength_nm, t, w, t.from_instance ? t.emissivity : c.material_emissivity);
    InstanceSifView v = InstanceSifView(c.base_count, c.spatial_count, c.orientation_count, c.joint_count,
                                        c.direct_joint_count, c.bounds_count, c.bounds_count, c.grid_dims_count,
                                        c.stride, c.theta_bins, c.phi_bins, c.instances);
    results[i].orientation_bin = sif_orientation_bin(c.normal.xyz, max(c.theta_bins, 1), max(c.phi_bins, 1));
    SifSourceBin bin = sif_source_bin(v, c.instance, c.position.xyz, c.normal.xyz);
    results[i].cell = bin.cell;
    results[i].orientation = bin.orientation;
    results[i].uses_excess = sif_uses_hotspot_excess(v, bin) ? 1u : 0u;
    LeafSifValue sif = leaf_sif_value(v, c.instance, c.band, bin, c.hotspot_excess);
    results[i].sif = sif.radiance;
    results[i].sif_present = sif.present ? 1u : 0u;
}
