// Emission of a leaf met in a vegetation medium, the twin of
// core/shading/leaf_emission.h: black-body radiance from a sunlit
// and a shaded temperature, and fluorescence from the per-instance spectra.
//
// A program that includes this file first declares the instance thermal
// state as `instance_temperature_sunlit`, `instance_temperature_shaded`,
// `instance_sunlit_fraction` and `instance_emissivity`, and the instance SIF
// spectra as `instance_sif_base` ([band][instance]). Defining
// ORVIK_INSTANCE_SIF_SOURCES adds the source fields `instance_sif_spatial`,
// `instance_sif_orientation`, `instance_sif_joint`,
// `instance_sif_direct_joint`, `instance_sif_bounds_min`,
// `instance_sif_bounds_max` and `instance_sif_grid_dims`; without it they
// are absent (count 0).
#ifndef ORVIK_LIB_LEAF_EMISSION_GLSL
#define ORVIK_LIB_LEAF_EMISSION_GLSL

#include "lib/constants.glsl"
#include "lib/inverse_trig.glsl"
#include "lib/planck.glsl"
#include "lib/shading_context.glsl"
#include "lib/sif_sources.glsl"

const float kLeafTemperatureTie = 1e-6;
const float kLeafPairSunlitShare = 0.5;
const float kSifGridMinExtent = 1e-8;

// The instance thermal state holds `count` instances (0: none).
struct InstanceThermalView {
    int count;
};

struct LeafTemperatures {
    float sunlit_k;
    float shaded_k;
    float sunlit_share;
    float emissivity;
    bool needs_sun_test;
    bool from_instance;
};

LeafTemperatures leaf_temperatures(ThermalEvaluation material, InstanceThermalView state, int instance) {
    LeafTemperatures t = LeafTemperatures(0.0, 0.0, 0.0, 0.0, false, false);
    if (material.valid) {
        if (material.three_temperature) {
            t.sunlit_k = material.temperature[1];
            t.shaded_k = material.temperature[2];
            t.sunlit_share = kLeafPairSunlitShare;
        } else {
            t.sunlit_k = material.temperature[0];
            t.shaded_k = material.temperature[0];
        }
    }
    if (state.count > 0 && instance >= 0 && instance < state.count) {
        t.sunlit_k = instance_temperature_sunlit[instance];
        t.shaded_k = instance_temperature_shaded[instance];
        t.sunlit_share = instance_sunlit_fraction[instance];
        t.emissivity = instance_emissivity[instance];
        t.from_instance = true;
    }
    t.needs_sun_test = abs(t.sunlit_k - t.shaded_k) > kLeafTemperatureTie;
    return t;
}

float leaf_sunlit_weight(LeafTemperatures t, float sun_visibility) {
    if (t.needs_sun_test) return sun_visibility;
    return host_fmin(host_fmax(t.sunlit_share, 0.0), 1.0);
}

float leaf_thermal_radiance(float wavelength_nm, LeafTemperatures t, float sunlit_weight, float emissivity) {
    if (!(t.sunlit_k > 0.0) || !(t.shaded_k > 0.0)) return 0.0;
    float shaded = planck_spectral_radiance_nm(wavelength_nm, t.shaded_k);
    float sunlit = planck_spectral_radiance_nm(wavelength_nm, t.sunlit_k);
    return (shaded * (1.0 - sunlit_weight) + sunlit * sunlit_weight) * emissivity;
}

// The instance SIF spectra and source fields: element counts (0 when
// absent) and the grid and bin shape.
struct InstanceSifView {
    int base_count;
    int spatial_count;
    int orientation_count;
    int joint_count;
    int direct_joint_count;
    int bounds_min_count;
    int bounds_max_count;
    int grid_dims_count;
    int stride;
    int theta_bins;
    int phi_bins;
    int instances;
};

#ifdef ORVIK_INSTANCE_SIF_SOURCES
float sif_spatial(int k) { return instance_sif_spatial[k]; }
float sif_orientation(int k) { return instance_sif_orientation[k]; }
float sif_joint(int k) { return instance_sif_joint[k]; }
float sif_direct_joint(int k) { return instance_sif_direct_joint[k]; }
float sif_bounds_min(int k) { return instance_sif_bounds_min[k]; }
float sif_bounds_max(int k) { return instance_sif_bounds_max[k]; }
int sif_grid_dims(int k) { return instance_sif_grid_dims[k]; }
#else
float sif_spatial(int k) { return 0.0; }
float sif_orientation(int k) { return 0.0; }
float sif_joint(int k) { return 0.0; }
float sif_direct_joint(int k) { return 0.0; }
float sif_bounds_min(int k) { return 0.0; }
float sif_bounds_max(int k) { return 0.0; }
int sif_grid_dims(int k) { return 1; }
#endif

struct SifSourceBin {
    int cell;
    int orientation;
};

bool sif_bin_valid(SifSourceBin bin) { return bin.cell >= 0 && bin.orientation >= 0; }

SifSourceBin sif_source_bin(InstanceSifView v, int instance, vec3 p, vec3 n) {
    SifSourceBin bin = SifSourceBin(-1, -1);
    int at = 3 * instance;
    bool present = v.spatial_count > 0 && v.orientation_count > 0 && instance >= 0 && at + 3 <= v.bounds_min_count &&
                   at + 3 <= v.bounds_max_count && at + 3 <= v.grid_dims_count && v.stride >= 1 &&
                   v.theta_bins >= 1 && v.phi_bins >= 1;
    if (!present) return bin;
    int index[3];
    for (int k = 0; k < 3; ++k) {
        float lo = sif_bounds_min(at + k);
        float extent = host_fmax(sif_bounds_max(at + k) - lo, kSifGridMinExtent);
        int cells = sif_grid_dims(at + k);
        float f = (p[k] - lo) / extent;
        float i = trunc(f * float(cells));
        i = host_fmin(host_fmax(i, 0.0), float(cells - 1));
        index[k] = i >= 0.0 ? int(i) : 0;
    }
    int nx = sif_grid_dims(at);
    int ny = sif_grid_dims(at + 1);
    bin.cell = nx * (ny * index[2] + index[1]) + index[0];
    bin.orientation = sif_orientation_bin(n, v.theta_bins, v.phi_bins);
    return bin;
}

bool sif_uses_hotspot_excess(InstanceSifView v, SifSourceBin bin) {
    return v.direct_joint_count > 0 && sif_bin_valid(bin);
}

struct LeafSifValue {
    float radiance;
    bool present;  // false once the band lies outside the base spectra
};

LeafSifValue leaf_sif_value(InstanceSifView v, int instance, int band, SifSourceBin bin, float hotspot_excess) {
    LeafSifValue value = LeafSifValue(0.0, false);
    int q = band * v.instances + instance;
    if (instance < 0 || q < 0 || q >= v.base_count) return value;
    value.present = true;
    float base = instance_sif_base[q];
    value.radiance = base;
    if (!sif_bin_valid(bin)) return value;
    int bins = v.theta_bins * v.phi_bins;
    if (v.joint_count == 0) {
        int s = bin.cell + v.stride * q;
        int o = bin.orientation + bins * q;
        float spatial = s < v.spatial_count ? sif_spatial(s) : 0.0;
        float orientation = o < v.orientation_count ? sif_orientation(o) : 0.0;
        value.radiance = max(0.0, spatial + orientation - base);
        return value;
    }
    int k = bin.orientation + bins * (bin.cell + v.stride * q);
    if (k < v.joint_count) value.radiance = sif_joint(k);
    if (k < v.direct_joint_count) value.radiance = max(0.0, hotspot_excess * sif_direct_joint(k) + value.radiance);
    return value;
}

#endif
