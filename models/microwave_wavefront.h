// The per-ray physics of the microwave wavefront (the Vulkan program
// active_microwave.spv and its GLSL twin lib/microwave_wavefront.glsl):
// response tables over the incidence cosine, sampling of scattered
// directions from tabulated phase matrices, attenuation, and the passive
// and active compositions at the sensor.
//
// The walk follows a tau-omega (zero-order radiative transfer) model: a
// vegetation crown attenuates by exp(-extinction x path) and emits (1 -
// albedo)(1 - transmittance) of its temperature; soil and trunks emit and
// reflect per their tabulated rows; a single isothermal atmosphere layer of
// zenith optical depth tau at the air temperature lies between the scene and
// the sensor and over the cosmic background.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/host_device.h"

namespace orvik::surface {

// Cosmic background brightness (K) above the atmosphere.
inline constexpr float kCosmicBackgroundK = 2.7f;
// Cosines below this count as this: a grazing path through a layer is long
// but not infinite.
inline constexpr float kMinimumPathCosine = 0.01f;

// A position between two nodes of a table over the incidence cosine.
struct MicrowaveCosineNode {
    int32_t lower = 0;      // node index; the value lies between lower and lower + 1
    float fraction = 0.0f;  // weight of node lower + 1
};

// Returns where |mu| (clamped to [0, 1]; NaN reads as 0) lies among the
// nodes k / (nodes - 1), k = 0 .. nodes - 1 (nodes >= 2).
ORVIK_HD inline MicrowaveCosineNode microwave_cosine_node(int32_t nodes, float mu) {
    float m = fabsf(mu);
    m = m >= 0.0f ? fminf(m, 1.0f) : 0.0f;
    const float x = m * static_cast<float>(nodes - 1);
    int32_t lower = static_cast<int32_t>(floorf(x));
    // The last node is reached only at mu = 1, as the upper end of its interval.
    if (lower > nodes - 2) lower = nodes - 2;
    return MicrowaveCosineNode{lower, x - static_cast<float>(lower)};
}

// Returns column `column` of class `row_class` of a [class][nodes][columns]
// table at incidence cosine mu, linear between nodes.
ORVIK_HD inline float interpolate_cosine_table(const float* table, int32_t row_class, int32_t nodes, int32_t columns,
                                               int32_t column, float mu) {
    const MicrowaveCosineNode node = microwave_cosine_node(nodes, mu);
    const float* row = table + (static_cast<int64_t>(row_class) * nodes + node.lower) * columns + column;
    return row[0] + node.fraction * (row[columns] - row[0]);
}

// Returns the transmittance (0..1) of a path of length_m through a medium
// of extinction_per_m; negative or NaN inputs count as 0.
ORVIK_HD inline float slab_transmittance(float extinction_per_m, float length_m) {
    const float k = extinction_per_m > 0.0f ? extinction_per_m : 0.0f;
    const float l = length_m > 0.0f ? length_m : 0.0f;
    return expf(-(k * l));
}

// Returns the one-way transmittance of the atmosphere (zenith optical depth
// tau, at least 0) along a path of vertical cosine mu.
ORVIK_HD inline float atmosphere_transmittance(float atmosphere_tau, float mu) {
    const float tau = atmosphere_tau > 0.0f ? atmosphere_tau : 0.0f;
    return expf(-tau / fmaxf(fabsf(mu), kMinimumPathCosine));
}

// Returns the downwelling sky brightness (K) arriving along a path of
// vertical cosine mu: the atmosphere's emission over the attenuated cosmic
// background.
ORVIK_HD inline float sky_brightness_k(float air_temperature_k, float atmosphere_tau, float mu) {
    const float t = atmosphere_transmittance(atmosphere_tau, mu);
    return air_temperature_k * (1.0f - t) + kCosmicBackgroundK * t;
}

// Returns the brightness (K) a crown segment of transmittance t emits at
// temperature_k with single-scattering albedo (tau-omega emission).
ORVIK_HD inline float vegetation_segment_emission(float temperature_k, float albedo, float transmittance) {
    return (1.0f - albedo) * (1.0f - transmittance) * temperature_k;
}

// Returns the volume backscatter coefficient (linear) of a crown segment of
// one-way transmittance t seen at vertical cosine mu, from its backscatter
// phase-matrix element (1/sr, albedo included): 4 pi P mu (1 - t^2) / 2, the
// water-cloud form of a layer of independent scatterers.
ORVIK_HD inline float vegetation_backscatter(float phase_back_per_sr, float mu, float transmittance) {
    return kTwoPiF * phase_back_per_sr * fabsf(mu) * (1.0f - transmittance * transmittance);
}

// Returns the brightness temperature (K) at the sensor of a scene brightness
// seen along a path of vertical cosine mu through the atmosphere.
ORVIK_HD inline float compose_passive_channel(float scene_brightness_k, float air_temperature_k, float atmosphere_tau,
                                              float mu) {
    const float t = atmosphere_transmittance(atmosphere_tau, mu);
    return scene_brightness_k * t + air_temperature_k * (1.0f - t);
}

// Returns the backscatter coefficient at the sensor: the scene's, attenuated
// both ways through the atmosphere.
ORVIK_HD inline float compose_active_channel(float scene_backscatter, float atmosphere_tau, float mu) {
    const float t = atmosphere_transmittance(atmosphere_tau, mu);
    return scene_backscatter * t * t;
}

// The index of uniform bin of a value over [low, high) among `bins` bins,
// clamped to the table.
ORVIK_HD inline int32_t uniform_bin_index(float value, float low, float high, int32_t bins) {
    const float x = (value - low) / (high - low) * static_cast<float>(bins);
    if (!(x > 0.0f)) return 0;
    const int32_t i = static_cast<int32_t>(x);
    return i < bins ? i : bins - 1;
}

// Returns the first of n cumulative values (non-decreasing) that exceeds u
// times the last one, or n - 1; -1 when the row is empty or holds no
// weight.
ORVIK_HD inline int32_t sample_cdf_bin(const float* cdf, int32_t n, float u) {
    if (n < 1 || !(cdf[n - 1] > 0.0f)) return -1;
    const float target = u * cdf[n - 1];
    for (int32_t i = 0; i < n; ++i) {
        if (cdf[i] > target) return i;
    }
    return n - 1;
}

// A scattered direction drawn from a class's tables.
struct MuellerSample {
    float cos_scattered = 1.0f;  // vertical cosine of the scattered direction
    float azimuth = 0.0f;        // about the vertical, from the incident azimuth (rad)
    int32_t cell = -1;           // Mueller cell (offset / 16 from the table start); -1: no sample
};

// Draws the scattered direction of a wave arriving with vertical cosine
// cos_incident from the cosine CDF row of its incident bin (u1) and the
// azimuth CDF row of both bins (u2); uniform within the chosen bins (u3,
// u4). cosine_cdf and azimuth_cdf start at the class's rows.
ORVIK_HD inline MuellerSample sample_mueller_direction(const float* cosine_cdf, const float* azimuth_cdf,
                                                       int32_t incident_bins, int32_t scattered_bins,
                                                       int32_t azimuth_bins, float cos_incident, float u1, float u2,
                                                       float u3, float u4) {
    MuellerSample s;
    if (incident_bins < 1 || scattered_bins < 1 || azimuth_bins < 1) return s;
    const int32_t ti = uniform_bin_index(cos_incident, -1.0f, 1.0f, incident_bins);
    const int32_t ts = sample_cdf_bin(cosine_cdf + static_cast<int64_t>(ti) * scattered_bins, scattered_bins, u1);
    if (ts < 0) return s;
    const int64_t row = static_cast<int64_t>(ti) * scattered_bins + ts;
    const int32_t ph = sample_cdf_bin(azimuth_cdf + row * azimuth_bins, azimuth_bins, u2);
    if (ph < 0) return s;
    s.cos_scattered = -1.0f + 2.0f * (static_cast<float>(ts) + u3) / static_cast<float>(scattered_bins);
    s.azimuth = kTwoPiF * (static_cast<float>(ph) + u4) / static_cast<float>(azimuth_bins);
    s.cell = static_cast<int32_t>(row * azimuth_bins + ph);
    return s;
}

// Returns the Mueller cell of the backscatter direction of a wave arriving
// with vertical cosine cos_incident: scattered cosine -cos_incident,
// azimuth difference pi.
ORVIK_HD inline int32_t backscatter_mueller_cell(int32_t incident_bins, int32_t scattered_bins, int32_t azimuth_bins,
                                                 float cos_incident) {
    const int32_t ti = uniform_bin_index(cos_incident, -1.0f, 1.0f, incident_bins);
    const int32_t ts = uniform_bin_index(-cos_incident, -1.0f, 1.0f, scattered_bins);
    const int32_t ph = uniform_bin_index(kPiF, 0.0f, kTwoPiF, azimuth_bins);
    return (ti * scattered_bins + ts) * azimuth_bins + ph;
}

// Returns the azimuth (rad) of a trunk's axis; a vertical axis has none and
// takes 0.
ORVIK_HD inline float trunk_axis_azimuth(float axis_x, float axis_y, float axis_z) {
    return sqrtf(fmaxf(0.0f, 1.0f - axis_z * axis_z)) < 1e-6f ? 0.0f : atan2f(axis_y, axis_x);
}

// Nodes of a trunk dihedral table: ground incidence cosines i / 256 and
// azimuths 2 pi j / 256.
inline constexpr int32_t kTrunkDihedralCosines = 257;
inline constexpr int32_t kTrunkDihedralAzimuths = 256;

// Returns the value index (H then V pair start) of the trunk dihedral table
// of one trunk at ground incidence cosine mu and azimuth (rad) of the ray
// about the trunk axis, nearest node in each.
ORVIK_HD inline int32_t trunk_dihedral_index(float mu, float azimuth) {
    constexpr int32_t kCosines = kTrunkDihedralCosines;
    constexpr int32_t kAzimuths = kTrunkDihedralAzimuths;
    float m = fabsf(mu);
    m = m >= 0.0f ? fminf(m, 1.0f) : 0.0f;
    const int32_t i = static_cast<int32_t>(m * static_cast<float>(kCosines - 1) + 0.5f);
    float a = azimuth - kTwoPiF * floorf(azimuth / kTwoPiF);
    a = a >= 0.0f ? a : 0.0f;
    int32_t j = static_cast<int32_t>(a / kTwoPiF * static_cast<float>(kAzimuths) + 0.5f);
    j = j % kAzimuths;
    return (i * kAzimuths + j) * 2;
}

}  // namespace orvik::surface
