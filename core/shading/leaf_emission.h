// Emission of a leaf met in a vegetation medium: its black-body radiance
// from a sunlit and a shaded temperature, and its fluorescence (SIF) from
// the per-instance spectra of the medium's boundary instance, refined by a
// spatial grid and leaf-orientation bins when the scene gives them.
//
// The sunlit share of a leaf with two distinct temperatures is the sun's
// visibility at the collision (hotspot-corrected on the camera segment), so
// the mixture follows the actual light at the leaf rather than a canopy mean.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/shading_context.h"
#include "core/shading/sif_sources.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/instance_leaf_inputs.h"
#include "core/device/planck.h"
#include "core/device/vec3.h"

namespace orvik {

// Temperatures closer than this (K) count as one: no sun test is needed.
inline constexpr float kLeafTemperatureTie = 1e-6f;
// Sunlit share of a material's sunlit/shaded pair when no visibility is known.
inline constexpr float kLeafPairSunlitShare = 0.5f;
// Smallest extent (world units) of a SIF source grid axis.
inline constexpr float kSifGridMinExtent = 1e-8f;

// The two temperatures of a leaf and how they mix.
struct LeafTemperatures {
    float sunlit_k = 0.0f;
    float shaded_k = 0.0f;
    float sunlit_share = 0.0f;      // p before the sun test, clamped to [0, 1] by leaf_sunlit_weight
    float emissivity = 0.0f;        // the instance's, for every band, when from_instance
    uint8_t needs_sun_test = 0;     // the two temperatures differ: the sun's visibility is the weight
    uint8_t from_instance = 0;      // the instance state gave them; else the material's emissivity per band
};

// Returns the leaf temperatures of the thermal mode: the instance state of
// boundary instance `instance` when the scene has one for it, else the
// evaluated material (band 0): its sunlit/shaded pair with share 0.5, its
// single temperature with share 0, or 0 K when the evaluation is not valid.
ORVIK_HD inline LeafTemperatures leaf_temperatures(const ThermalEvaluation& material, const InstanceThermalView& state,
                                                   int32_t instance) {
    LeafTemperatures t;
    if (material.valid) {
        if (material.three_temperature) {
            t.sunlit_k = material.temperature[1];
            t.shaded_k = material.temperature[2];
            t.sunlit_share = kLeafPairSunlitShare;
        } else {
            t.sunlit_k = t.shaded_k = material.temperature[0];
        }
    }
    if (state.count > 0 && instance >= 0 && instance < state.count) {
        t.sunlit_k = state.temperature_sunlit_k[instance];
        t.shaded_k = state.temperature_shaded_k[instance];
        t.sunlit_share = state.sunlit_fraction[instance];
        t.emissivity = state.emissivity[instance];
        t.from_instance = 1;
    }
    t.needs_sun_test = fabsf(t.sunlit_k - t.shaded_k) > kLeafTemperatureTie ? 1 : 0;
    return t;
}

// Returns the weight of the sunlit temperature: the sun's visibility at the
// leaf (0 to 1) when the two temperatures differ, else the share clamped to
// [0, 1] (which then does not change the result).
ORVIK_HD inline float leaf_sunlit_weight(const LeafTemperatures& t, float sun_visibility) {
    if (t.needs_sun_test) return sun_visibility;
    return fminf(fmaxf(t.sunlit_share, 0.0f), 1.0f);
}

// Returns the leaf's thermal radiance in W m-2 sr-1 nm-1 at wavelength_nm:
// (B(T_shade) (1 - w) + B(T_sun) w) x emissivity, 0 unless both temperatures
// are positive.
ORVIK_HD inline double leaf_thermal_radiance(float wavelength_nm, const LeafTemperatures& t, float sunlit_weight,
                                             float emissivity) {
    if (!(t.sunlit_k > 0.0f) || !(t.shaded_k > 0.0f)) return 0.0;
    const double shaded = planck_radiance(wavelength_nm, t.shaded_k);
    const double sunlit = planck_radiance(wavelength_nm, t.sunlit_k);
    return (shaded * (1.0 - sunlit_weight) + sunlit * sunlit_weight) * emissivity;
}

// The grid cell and orientation bin of a collision; -1 each when the scene
// has no spatial and orientation sources for the instance.
struct SifSourceBin {
    int64_t cell = -1;
    int64_t orientation = -1;

    ORVIK_HD bool valid() const { return cell >= 0 && orientation >= 0; }
};

// Returns the cell of position p in instance `instance`'s grid (clamped to
// the border cells) and the bin of the leaf normal n turned into the upper
// hemisphere (theta bins of the quarter turn, phi bins of the full turn).
ORVIK_HD inline SifSourceBin sif_source_bin(const InstanceSifView& v, int32_t instance, Vec3f p, Vec3f n) {
    SifSourceBin bin;
    const int64_t at = 3 * static_cast<int64_t>(instance);
    const bool present = v.spatial_count > 0 && v.orientation_count > 0 && instance >= 0 &&
                         at + 3 <= v.bounds_min_count && at + 3 <= v.bounds_max_count && at + 3 <= v.grid_dims_count &&
                         v.stride >= 1 && v.theta_bins >= 1 && v.phi_bins >= 1;
    if (!present) return bin;
    const float pos[3] = {p.x, p.y, p.z};
    int64_t index[3];
    for (int k = 0; k < 3; ++k) {
        const float lo = v.bounds_min[at + k];
        const float extent = fmaxf(v.bounds_max[at + k] - lo, kSifGridMinExtent);
        const int32_t cells = v.grid_dims[at + k];
        const float f = (pos[k] - lo) / extent;
        // trunc of a NaN or huge value is clamped before the integer cast.
        float i = truncf(f * static_cast<float>(cells));
        i = fminf(fmaxf(i, 0.0f), static_cast<float>(cells - 1));
        index[k] = i >= 0.0f ? static_cast<int64_t>(i) : 0;
    }
    const int64_t nx = v.grid_dims[at];
    const int64_t ny = v.grid_dims[at + 1];
    bin.cell = nx * (ny * index[2] + index[1]) + index[0];
    bin.orientation = sif_orientation_bin(n, v.theta_bins, v.phi_bins);
    return bin;
}

// Returns true when the scene's direct joint spectra can use the hotspot
// excess at this bin (the caller then runs the sun test).
ORVIK_HD inline bool sif_uses_hotspot_excess(const InstanceSifView& v, const SifSourceBin& bin) {
    return v.direct_joint_count > 0 && bin.valid();
}

// One band's SIF of a leaf: `present` false once the band lies outside the
// base spectra (the caller stops at the first such band).
struct LeafSifValue {
    double radiance = 0.0;  // unit of the spectra
    uint8_t present = 0;
};

// Returns the SIF of instance `instance` in band j: the base spectrum; with
// a valid bin, the separable estimate spatial + orientation - base (never
// negative) or, with joint spectra, the joint value plus hotspot_excess x
// the direct joint value (never negative). Entries outside their arrays
// read 0.
ORVIK_HD inline LeafSifValue leaf_sif_value(const InstanceSifView& v, int32_t instance, int32_t band,
                                            const SifSourceBin& bin, float hotspot_excess) {
    LeafSifValue out;
    const int64_t q = static_cast<int64_t>(band) * v.instances + instance;
    if (instance < 0 || q < 0 || q >= v.base_count) return out;
    out.present = 1;
    const double base = v.base[q];
    out.radiance = base;
    if (!bin.valid()) return out;
    const int64_t bins = static_cast<int64_t>(v.theta_bins) * v.phi_bins;
    if (v.joint_count == 0) {
        const int64_t s = bin.cell + static_cast<int64_t>(v.stride) * q;
        const int64_t o = bin.orientation + bins * q;
        const double spatial = s < v.spatial_count ? v.spatial[s] : 0.0;
        const double orientation = o < v.orientation_count ? v.orientation[o] : 0.0;
        out.radiance = fmax(0.0, spatial + orientation - base);
        return out;
    }
    const int64_t k = bin.orientation + bins * (bin.cell + static_cast<int64_t>(v.stride) * q);
    if (k < v.joint_count) out.radiance = v.joint[k];
    if (k < v.direct_joint_count) out.radiance = fmax(0.0, hotspot_excess * v.direct_joint[k] + out.radiance);
    return out;
}

}  // namespace orvik
