// Sky radiance of the three sky descriptions: isotropic (one radiance per
// band), the directional table (16 zenith rows x 32 azimuth columns per band)
// and the Hosek-Wilkie model.
//
// The Hosek-Wilkie form follows Hosek and Wilkie (2012, "An analytic model
// for full spectral sky-dome radiance") with the nine per-band coefficients
// k1..k9 of its extended Perez function. Unlike the published model, the
// radiance is normalised by the same function evaluated at the zenith with
// the sun's zenith angle as gamma, so that L is the zenith radiance.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/spectral_params.h"
#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "core/device/vec3.h"

namespace orvik {

inline constexpr int kSkyTableRows = 16;     // zenith (row 0) to horizon (row 15)
inline constexpr int kSkyTableColumns = 32;  // azimuth from -y towards +x
inline constexpr int kSkyTableValuesPerBand = kSkyTableRows * kSkyTableColumns;
inline constexpr int kHosekWilkieValuesPerBand = 10;  // k1..k9, L

// Offsets of the skies into the spectral parameter table, -1 when unset.
struct SkyView {
    std::int32_t isotropic_offset = -1;
    std::int32_t directional_offset = -1;
    std::int32_t hosek_wilkie_offset = -1;
    Vec3f hosek_wilkie_sun{0.0f, 0.0f, 1.0f};  // unit vector towards the model's sun

    // Returns true when at least one sky is set.
    ORVIK_HD bool any() const { return isotropic_offset >= 0 || directional_offset >= 0 || hosek_wilkie_offset >= 0; }
};

// Returns the radiance of the directional sky table (W m-2 sr-1 nm-1, or the
// table's unit) towards the unit world direction `direction`, bilinear in
// zenith angle and azimuth (azimuth measured from -y towards +x, wrapping at
// 2 pi). 0 below or at the horizon, for a negative band, or when the band's
// 512 values are not all in the table.
ORVIK_HD inline double lookup_sky_table(const SpectralParamsView& params, std::int32_t offset, Vec3f direction,
                                        std::int32_t band) {
    if (band < 0 || !(direction.z > 0.0f)) return 0.0;
    const std::int64_t base =
        static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(band) * kSkyTableValuesPerBand;
    if (offset < 0 || !params.contains(base, kSkyTableValuesPerBand)) return 0.0;
    const float theta = std::acos(direction.z < 1.0f ? direction.z : 1.0f);
    const float r = theta * (2.0f / kPiF) * static_cast<float>(kSkyTableRows - 1);
    int r0 = static_cast<int>(std::floor(r));
    r0 = r0 < 0 ? 0 : (r0 > kSkyTableRows - 2 ? kSkyTableRows - 2 : r0);
    const int r1 = r0 + 1;
    float phi = std::atan2(direction.x, -direction.y);
    if (phi < 0.0f) phi += 2.0f * kPiF;
    const float k = phi * static_cast<float>(kSkyTableColumns) / (2.0f * kPiF);
    const float kf = std::floor(k);
    // phi of exactly 2 pi lands on column 32, which is column 0.
    const int k0 = ((static_cast<int>(kf) % kSkyTableColumns) + kSkyTableColumns) % kSkyTableColumns;
    const int k1 = (k0 + 1) % kSkyTableColumns;
    const double tk = static_cast<double>(k - kf);
    const double tr = static_cast<double>(r - static_cast<float>(r0));
    const float* row0 = params.values + base + r0 * kSkyTableColumns;
    const float* row1 = params.values + base + r1 * kSkyTableColumns;
    const double v0 = row0[k0] + (row0[k1] - static_cast<double>(row0[k0])) * tk;
    const double v1 = row1[k0] + (row1[k1] - static_cast<double>(row1[k0])) * tk;
    const double v = v0 + (v1 - v0) * tr;
    return v > 0.0 ? v : 0.0;
}

// Returns the Hosek-Wilkie sky radiance towards the unit view direction for
// the unit sun direction (the model's own sun), in the unit of the band's L:
// L times the ratio of the Perez function at the view to its value at the
// zenith. 0 when L <= 0, when the band's 10 values are not in the table, or
// for views at or below the horizon (the model's dome is the sky above it);
// views within a view cosine of 0.001 above it are evaluated at 0.001.
ORVIK_HD inline float hosek_wilkie_radiance(const SpectralParamsView& params, std::int32_t offset, Vec3f sun,
                                            Vec3f view, std::int32_t band) {
    if (!(view.z > 0.0f)) return 0.0f;
    const std::int64_t base =
        static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(band) * kHosekWilkieValuesPerBand;
    if (offset < 0 || band < 0 || !params.contains(base, kHosekWilkieValuesPerBand)) return 0.0f;
    const float* k = params.values + base;  // k[0..8] = k1..k9, k[9] = L
    const float radiance_scale = k[9];
    if (!(radiance_scale > 0.0f)) return 0.0f;
    float cos_gamma = dot(sun, view);
    cos_gamma = cos_gamma < -1.0f ? -1.0f : (cos_gamma > 1.0f ? 1.0f : cos_gamma);
    const float gamma = std::acos(cos_gamma);
    float sun_z = sun.z > 0.0f ? sun.z : 0.0f;
    sun_z = sun_z < 1.0f ? sun_z : 1.0f;
    const float ts = std::acos(sun_z);  // gamma of a view at the zenith
    const float cv = view.z > 0.001f ? view.z : 0.001f;
    const float numerator =
        (1.0f + k[0] * std::exp(k[1] / cv)) * (1.0f + k[2] * std::exp(k[3] * gamma) + k[4] * cos_gamma * cos_gamma +
                                               k[5] * std::exp(k[6] * gamma * gamma) + k[7] * std::sqrt(cv) + k[8]);
    const float cos_ts = std::cos(ts);
    float denominator = (1.0f + k[0] * std::exp(k[1])) * (1.0f + k[2] * std::exp(k[3] * ts) + k[4] * cos_ts * cos_ts +
                                                          k[5] * std::exp(k[6] * ts * ts) + k[7] + k[8]);
    // A vanishing zenith value would blow the ratio up.
    denominator = denominator > 0.001f ? denominator : 0.001f;
    const float radiance = radiance_scale * numerator / denominator;
    return radiance > 0.0f ? radiance : 0.0f;
}

// Returns the isotropic sky radiance of a band, 0 when the value is not in
// the table.
ORVIK_HD inline float isotropic_sky_radiance(const SpectralParamsView& params, std::int32_t offset, std::int32_t band) {
    const std::int64_t at = static_cast<std::int64_t>(offset) + band;
    if (offset < 0 || band < 0 || !params.contains(at, 1)) return 0.0f;
    return params.values[at];
}

// Returns the radiance of the scene's sky towards the unit world direction
// `up` (pointing into the sky): the directional table when set, else the
// Hosek-Wilkie sky, else the isotropic sky, else 0. The sky lies above the
// horizon: 0 for up.z <= 0, as light from the sky reaches a scene in the
// optical modes.
ORVIK_HD inline double sky_radiance(const SpectralParamsView& params, const SkyView& sky, Vec3f up, std::int32_t band) {
    if (!(up.z > 0.0f)) return 0.0;
    if (sky.directional_offset >= 0) return lookup_sky_table(params, sky.directional_offset, up, band);
    if (sky.hosek_wilkie_offset >= 0) {
        return hosek_wilkie_radiance(params, sky.hosek_wilkie_offset, sky.hosek_wilkie_sun, up, band);
    }
    if (sky.isotropic_offset >= 0) return isotropic_sky_radiance(params, sky.isotropic_offset, band);
    return 0.0;
}

// Returns the sky radiance towards the unit world direction d as the thermal
// modes read it: an isotropic sky stands for the surroundings at the sky's
// temperature in every direction, the ground beyond the scene included; the
// directional table and the Hosek-Wilkie sky are sky_radiance's.
ORVIK_HD inline double thermal_sky_radiance(const SpectralParamsView& params, const SkyView& sky, Vec3f d,
                                            std::int32_t band) {
    if (sky.directional_offset < 0 && sky.hosek_wilkie_offset < 0 && sky.isotropic_offset >= 0) {
        return isotropic_sky_radiance(params, sky.isotropic_offset, band);
    }
    return sky_radiance(params, sky, d, band);
}

}  // namespace orvik
