/*
 * Bounds the power one photon can carry, band by band, from the spectral tables, the scene's box
 * and the odds of choosing sun or sky. That bound sets the tally exponents and, multiplied by the
 * photon count, refuses a run before it starts. A second check scans finished results for
 * infinities, because sums may grow past what the first one predicts. The bounds are worked out in
 * double, so values beyond float can still be compared.
 */
#include "core/photon_tally_scale.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/device/constants.h"
#include "core/device/fixed_point_tally.h"
#include "core/shading/sky.h"

namespace orvik {
namespace {

// Headroom over the products of the bound for their rounding in float.
constexpr double kFloatProducts = 1.0 + 1e-5;

// The largest |value| of `count` values at `offset` of the spectral table.
double largest_value(const SceneTables& t, std::int64_t offset, std::int64_t count) {
    // An unset offset or a missing table counts as 0, and a block running past the table is read
    // only up to its end. The maximum starts at 0, so the result is never negative.
    double most = 0.0;
    if (offset < 0 || t.spectral_params == nullptr) return most;
    const std::int64_t end = std::min(offset + count, t.spectral_param_count);
    for (std::int64_t i = offset; i < end; ++i)
        most = std::max(most, std::fabs(static_cast<double>(t.spectral_params[i])));
    return most;
}

// A bound of the Hosek-Wilkie radiance of one band over every view: L times
// the largest magnitude of each Perez factor over view cosines in
// [0.001, 1] and angles to the sun in [0, pi], over the zenith's value.
double hosek_wilkie_bound(const SceneTables& t, std::int64_t base) {
    // The whole block must lie inside the table, because the coefficients below are read at fixed
    // positions without further checks.
    if (base < 0 || base + kHosekWilkieValuesPerBand > t.spectral_param_count) return 0.0;
    const float* k = t.spectral_params + base;
    // The clamp keeps acos defined when rounding pushes the cosine above 1, and treats a sun below
    // the horizon as one on it.
    const double ts = std::acos(std::clamp(static_cast<double>(t.sky.hw_sun_direction[2]), 0.0, 1.0));
    // Straight up, the view cosine is 1 and the angle to the sun equals the sun's own zenith angle
    // ts.
    const double zenith = (1.0 + k[0] * std::exp(static_cast<double>(k[1]))) *
                          (1.0 + k[2] * std::exp(k[3] * ts) + k[4] * std::cos(ts) * std::cos(ts) +
                           k[5] * std::exp(k[6] * ts * ts) + k[7] + k[8]);
    // Half the device's floor of 0.001, for its rounding in float.
    const double denominator = std::max(zenith, 0.001) * 0.5;
    const auto d = [](float v) { return std::fabs(static_cast<double>(v)); };
    // exp(k[1] / cosine) is monotonic in the cosine, so its peak lies at one end of the range.
    // With k[1] = 0.005 the ends give about 1.005 and 148; with k[1] = -1 the cosine of 1 wins.
    const double first =
        1.0 + d(k[0]) * std::max(std::exp(static_cast<double>(k[1])), std::exp(static_cast<double>(k[1]) / 0.001));
    const double pi = kPiF;
    // The exponentials again peak at an end of their range, angle 0 (value 1) or pi, and a squared
    // cosine is at most 1. Adding magnitudes stops terms of opposite sign from cancelling and
    // lowering the bound.
    const double second = 1.0 + d(k[2]) * std::max(1.0, std::exp(static_cast<double>(k[3]) * pi)) + d(k[4]) +
                          d(k[5]) * std::max(1.0, std::exp(static_cast<double>(k[6]) * pi * pi)) + d(k[7]) + d(k[8]);
    return d(k[9]) * first * second / denominator;
}

// The largest |value| of band `band`'s block of `per_band` values of a
// source whose table starts at `base`; 0 for an unset source.
double largest_band_value(const SceneTables& t, std::int32_t base, std::int32_t band, std::int64_t per_band) {
    if (base < 0) return 0.0;
    // Bands lie one after another: base 10, band 2 and one value per band read entry 12. The
    // product is formed in 64 bits.
    return largest_value(t, base + static_cast<std::int64_t>(band) * per_band, per_band);
}

double largest_sky_radiance(const SceneTables& t, std::int32_t band) {
    const SkySettings& sky = t.sky;
    double most = largest_band_value(t, sky.isotropic_offset, band, 1);
    most = std::max(most, largest_band_value(t, sky.directional_offset, band, kSkyTableValuesPerBand));
    // Tested before the band's offset is added, since a negative start plus a later band's offset
    // could look like a valid position.
    if (sky.hosek_wilkie_offset >= 0) {
        most = std::max(most, hosek_wilkie_bound(t, sky.hosek_wilkie_offset +
                                                        static_cast<std::int64_t>(band) * kHosekWilkieValuesPerBand));
    }
    return most;
}

}  // namespace

double largest_band_photon_power(const SceneTables& t, std::int32_t band, float prob_sun, double area_per_photon) {
    const double dx = static_cast<double>(t.bounds_max[0]) - t.bounds_min[0];
    const double dy = static_cast<double>(t.bounds_max[1]) - t.bounds_min[1];
    const double dz = static_cast<double>(t.bounds_max[2]) - t.bounds_min[2];
    const double top = dx * dy;
    // The box faces' area over the top's, bounding both sources' ratios.
    const double box_ratio = top > 0.0 ? 1.0 + 2.0 * dz * (dx + dy) / top : 0.0;
    // A flat or non-finite box falls back to a ratio of 1.
    const double ratio = std::max(1.0, std::isfinite(box_ratio) ? box_ratio : 0.0);
    const bool sky = t.sky.any();
    // Without a sky each photon comes from the sun, whatever prob_sun says.
    const double p_sun = sky ? static_cast<double>(prob_sun) : 1.0;
    double most = 0.0;
    // The guards here and below keep a source that is never drawn from dividing by zero. A photon
    // has one source, so the larger value counts, not the sum: at prob_sun 0.25, ratio 1,
    // irradiance 1 and radiance 1, the sun gives 4 and the sky about 4.19.
    if (p_sun > 0.0) most = largest_band_value(t, t.emitter.spectral_offset, band, 1) * ratio / p_sun;
    if (sky && p_sun < 1.0) most = std::max(most, kPiF * largest_sky_radiance(t, band) * ratio / (1.0 - p_sun));
    // The devices form the same products in float.
    return most * area_per_photon * kFloatProducts;
}

double largest_photon_power(const SceneTables& t, std::int32_t bands, float prob_sun, double area_per_photon) {
    double most = 0.0;
    for (std::int32_t b = 0; b < bands; ++b)
        most = std::max(most, largest_band_photon_power(t, b, prob_sun, area_per_photon));
    return most;
}

std::vector<std::int32_t> photon_tally_exponents(const SceneTables& tables, std::int32_t bands, float prob_sun,
                                                 double area_per_photon, std::int64_t photons, std::int32_t max_depth) {
    std::vector<std::int32_t> exponents(static_cast<std::size_t>(std::max(bands, 0)));
    for (std::int32_t b = 0; b < bands; ++b) {
        // max_depth is widened before 1 is added, so the largest 32-bit depth does not overflow.
        exponents[static_cast<std::size_t>(b)] =
            fixed_point_tally_exponent(largest_band_photon_power(tables, b, prob_sun, area_per_photon), photons,
                                       static_cast<std::int64_t>(max_depth) + 1);
    }
    return exponents;
}

void check_photon_run_power(const SceneTables& tables, std::int32_t bands, float prob_sun, double area_per_photon,
                            std::int64_t photons) {
    // Multiplied in double so that the excess stays visible: 1e30 per photon times 1e9 photons is
    // 1e39, above float's 3.4e38. A power equal to the limit passes.
    const double power = largest_photon_power(tables, bands, prob_sun, area_per_photon) * static_cast<double>(photons);
    if (!(power > static_cast<double>(FLT_MAX))) return;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "%s: the run's power %.9g (its largest photon power times %lld photons) exceeds float's largest "
                  "value %.9g",
                  kPhotonResultRange, power, static_cast<long long>(photons), static_cast<double>(FLT_MAX));
    throw std::overflow_error(text);
}

namespace {

using NamedValues = std::pair<const char*, const std::vector<float>*>;

// Stops at the first infinity of either sign, so the order of the rows decides which name is
// reported. Rows hold pointers, so no vector is copied, and empty vectors pass.
void check_result_values(std::initializer_list<NamedValues> rows) {
    for (const NamedValues& row : rows) {
        const std::vector<float>& values = *row.second;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!std::isinf(values[i])) continue;
            char text[256];
            std::snprintf(text, sizeof(text), "%s: %s[%zu] is past float's largest value %.9g", kPhotonResultRange,
                          row.first, i, static_cast<double>(FLT_MAX));
            throw std::overflow_error(text);
        }
    }
}

}  // namespace

// A vector is scanned only if it is listed here, so a new result field needs its own row.
void check_photon_result_range(const FluxResult& r) {
    check_result_values({{"downwelling", &r.downwelling},
                         {"upwelling", &r.upwelling},
                         {"downwelling_direct", &r.downwelling_direct},
                         {"downwelling_diffuse", &r.downwelling_diffuse},
                         {"grid", &r.grid},
                         {"leaf", &r.leaf},
                         {"terrain", &r.terrain},
                         {"escaped", &r.escaped},
                         {"incident", &r.incident},
                         {"grid_direct", &r.grid_direct},
                         {"grid_diffuse", &r.grid_diffuse}});
}

void check_photon_result_range(const OpticalForwardResult& r) {
    check_result_values({{"grid", &r.grid},
                         {"leaf", &r.leaf},
                         {"brf", &r.brf},
                         {"albedo", &r.albedo},
                         {"terrain", &r.terrain},
                         {"escaped", &r.escaped},
                         {"incident", &r.incident},
                         {"grid_direct", &r.grid_direct},
                         {"grid_diffuse", &r.grid_diffuse}});
}

}  // namespace orvik
