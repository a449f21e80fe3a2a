// Microwave permittivities of soil and wood, and smooth-surface Fresnel
// reflectivities.
//
// Soil: the clay-fraction (Mironov-type) spectroscopic model, the sand/clay
// semi-empirical mixing model (Dobson-type, salinity 0.65 folded into its
// constants) and the tabulated polynomial fits (Hallikainen-type) at nine
// frequencies. Wood: a two-phase bound/free water mixture. Everything is
// single precision, as the GPU kernels evaluate it.
//
// One deliberate departure from the textbook semi-empirical model: its
// effective-conductivity regression turns negative for sandy soils, which
// makes the free-water loss negative and its fractional power undefined. The
// sign is kept outside the power, so the loss stays finite there.
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "models/microwave_complex.h"

#include <math.h>

#include <cmath>

namespace orvik::surface {

// A relative permittivity as (real part, loss); the loss is the magnitude of
// the imaginary part and normally non-negative.
struct Permittivity {
    float real = 1.0f;
    float loss = 0.0f;
};

// Horizontal and vertical power reflectivities (dimensionless, 0..1).
struct FresnelReflectivities {
    float h = 0.0f;
    float v = 0.0f;
};

enum class SoilModel { clay_fraction, semi_empirical, tabulated };

// Returns true when x is neither infinite nor not a number.
ORVIK_HD inline bool is_finite_value(float x) {
#if defined(__CUDA_ARCH__)
    return isfinite(x);
#else
    return std::isfinite(x);
#endif
}

// Returns true when both parts of e are finite.
ORVIK_HD inline bool is_finite_permittivity(Permittivity e) {
    return is_finite_value(e.real) && is_finite_value(e.loss);
}

// Returns the soil model a soil-vector code selects: the code is truncated
// toward zero; 0 is the clay-fraction model, 2 the tabulated model where
// allowed, anything else (including not a number) the semi-empirical model.
ORVIK_HD inline SoilModel soil_model_from_code(float code, bool allow_tabulated) {
    // truncf instead of an int cast: a huge or NaN code must not be undefined.
    const float t = truncf(code);
    if (t == 0.0f) return SoilModel::clay_fraction;
    if (t == 2.0f && allow_tabulated) return SoilModel::tabulated;
    return SoilModel::semi_empirical;
}

// Returns (rH, rV), the power reflectivities of a smooth half-space of
// complex permittivity e = real + i imag at incidence cosine mu. The square
// root follows the sign of imag, so the result is the same for either sign.
ORVIK_HD inline FresnelReflectivities fresnel_reflectivities(float mu, ComplexF e) {
    const float s2 = 1.0f - mu * mu;
    const ComplexF z{e.re - s2, e.im};
    const float zabs = sqrtf(z.re * z.re + z.im * z.im);
    ComplexF q{sqrtf((zabs + z.re) * 0.5f), sqrtf((zabs - z.re) * 0.5f)};
    if (e.im < 0.0f) q.im = -q.im;
    const ComplexF m{mu, 0.0f};
    const ComplexF em = e * mu;
    const ComplexF rv = (em - q) / (em + q);
    const ComplexF rh = (m - q) / (m + q);
    return {norm2(rh), norm2(rv)};
}

// Returns the complex value handed to the Fresnel function for a permittivity
// (real - i loss).
ORVIK_HD inline ComplexF fresnel_argument(Permittivity e) { return {e.real, -e.loss}; }

namespace detail {

// Writes the refractive index parts (n, kappa), dimensionless, of a
// permittivity (real, loss).
ORVIK_HD inline void refractive_parts(float real, float loss, float& n, float& kappa) {
    const float mag = sqrtf(real * real + loss * loss);
    n = sqrtf((mag + real) * 0.5f);
    kappa = sqrtf((mag - real) * 0.5f);
}

}  // namespace detail

// Returns the permittivity of the clay-fraction model for the clay mass
// fraction and volumetric moisture at frequency_hz.
ORVIK_HD inline Permittivity mironov_soil_permittivity(float frequency_hz, float clay, float moisture) {
    const float w = kTwoPiF * frequency_hz;
    const float cl = clay;
    // Bound water.
    const float db = 79.8f - 85.4f * cl + 32.7f * cl * cl - 4.9f;
    const float xb = w * (1.062e-11f + 3.45e-12f * cl);
    const float bound_real = db / (1.0f + xb * xb) + 4.9f;
    const float bound_loss = (0.3112f + 0.467f * cl) / (w * 8.854e-12f) + db * xb / (1.0f + xb * xb);
    float nb, kb;
    detail::refractive_parts(bound_real, bound_loss, nb, kb);
    // Free water (no conductivity term).
    const float xu = w * 8.837e-12f;
    const float free_real = 95.1f / (1.0f + xu * xu) + 4.9f;
    const float free_loss = 95.1f * xu / (1.0f + xu * xu);
    float nu, ku;
    detail::refractive_parts(free_real, free_loss, nu, ku);
    // Dry soil and the moisture where free water starts.
    const float nd = 1.634f - 0.539f * cl + 0.2748f * cl * cl;
    const float kd = 0.03952f - 0.04038f * cl;
    const float mt = 0.02863f + 0.30673f * cl;
    float n, k;
    if (moisture <= mt) {
        n = nd + (nb - 1.0f) * moisture;
        k = kd + kb * moisture;
    } else {
        n = nd + (nb - 1.0f) * mt + (nu - 1.0f) * (moisture - mt);
        k = kd + kb * mt + ku * (moisture - mt);
    }
    return {n * n - k * k, 2.0f * n * k};
}

// Returns sign(base) |base|^exponent: a power that keeps a negative base's
// sign outside instead of turning it into not a number.
ORVIK_HD inline float signed_powf(float base, float exponent) {
    return base < 0.0f ? -powf(-base, exponent) : powf(base, exponent);
}

// Returns the permittivity of the semi-empirical model for sand and clay mass
// fractions, volumetric moisture, temperature_k and bulk density (g/cm^3;
// every caller passes 1.28) at frequency_hz. Undefined (not a number) for a
// moisture at or below 0, where the conductivity term divides by it.
ORVIK_HD inline Permittivity dobson_soil_permittivity(float frequency_hz, float sand, float clay, float moisture,
                                                      float temperature_k, float bulk_density) {
    const float t = temperature_k - 273.15f;
    const float p = bulk_density;
    const float m = moisture;
    // Static free-water permittivity and relaxation (salinity 0.65 folded in).
    const float e0 = (87.134f - 0.1949f * t - 0.01276f * t * t + 0.0002491f * t * t * t) *
                     (1.0f + 1.613e-5f * t * 0.65f - 0.0023764f + 1.3562249e-5f - 1.1622129e-7f);
    const float d = e0 - 4.9f;
    const float x = (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t) *
                    (1.0f + 2.282e-5f * t * 0.65f - 0.00049646996f - 3.2785997e-6f + 3.034606e-9f) * frequency_hz;
    const float f1 = d / (1.0f + x * x) + 4.9f;
    // Effective conductivity: the regression is negative for sandy soils.
    const float s = 1.939f * p - 1.645f - 2.256f * sand + 1.594f * clay;
    const float f2 = s * (2.66f - p) / (frequency_hz * kTwoPiF * 8.854e-12f * 2.66f * m) + d * x / (1.0f + x * x);
    const float b1 = 1.275f - 0.519f * sand - 0.152f * clay;
    const float b2 = 1.338f - 0.603f * sand - 0.166f * clay;
    const float real = powf(
        powf(m, b1) * (powf(f1, 0.65f) - 1.0f) + ((powf(4.692144f, 0.65f) - 1.0f) * p / 2.66f + 1.0f) - m, 1.5384616f);
    // A negative f2 keeps its sign outside both fractional powers; for f2 >= 0
    // this is the plain mixing rule.
    const float loss = signed_powf(signed_powf(f2, 0.65f) * powf(m, b2), 1.5384616f);
    if (!(m > 0.0f)) return {real, nanf("")};
    return {real, loss};
}

namespace detail {

// Coefficients a0 a1 a2 b0 b1 b2 c0 c1 c2 of the tabulated soil model.
struct TabulatedSoilRow {
    float c[9];
};

// Returns the frequency (GHz) of table row i (0..8).
ORVIK_HD inline float tabulated_soil_frequency_ghz(int i) {
    constexpr float f[9] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    return f[i];
}

// Returns the real-part coefficients of table row i (0..8).
ORVIK_HD inline TabulatedSoilRow tabulated_soil_real_row(int i) {
    constexpr TabulatedSoilRow rows[9] = {
        {{2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.500f, 0.633f}},
        {{2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f}},
        {{1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.720f, 1.256f, 1.522f}},
        {{1.997f, 0.002f, 0.018f, 25.579f, -0.170f, -0.412f, 39.793f, 0.723f, 0.941f}},
        {{2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f}},
        {{2.200f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f}},
        {{2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f}},
        {{2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.260f, 0.168f, 0.289f}},
        {{1.912f, 0.007f, 0.021f, 29.123f, -0.190f, -0.545f, 6.960f, 0.822f, 1.195f}},
    };
    return rows[i];
}

// Returns the loss coefficients of table row i (0..8).
ORVIK_HD inline TabulatedSoilRow tabulated_soil_loss_row(int i) {
    constexpr TabulatedSoilRow rows[9] = {
        {{0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f}},
        {{0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.010f, 16.759f, 0.192f, 0.290f}},
        {{-0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f}},
        {{-0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f}},
        {{-0.070f, 0.000f, 0.001f, 6.620f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f}},
        {{-0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.570f, 0.801f}},
        {{-0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f}},
        {{-0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f}},
        {{-0.071f, 0.000f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f}},
    };
    return rows[i];
}

// Returns one interpolated polynomial (dimensionless permittivity part) at
// weight u between rows lo and hi, sand and clay in percent, moisture m.
ORVIK_HD inline float tabulated_soil_polynomial(const TabulatedSoilRow& lo, const TabulatedSoilRow& hi, float u,
                                                float sa, float cl, float m) {
    float c[9];
    for (int j = 0; j < 9; ++j) c[j] = lo.c[j] + u * (hi.c[j] - lo.c[j]);
    return (c[3] + c[4] * sa + c[5] * cl) * m + (c[0] + c[1] * sa + c[2] * cl) + (c[6] + c[7] * sa + c[8] * cl) * m * m;
}

}  // namespace detail

// Returns the permittivity of the tabulated polynomial model for sand and
// clay mass fractions and volumetric moisture at frequency_hz: linear in
// frequency between the table rows, extrapolated below 1.4 GHz along the
// 1.4-4 GHz segment, held at the 18 GHz row above; the loss is at least 0.
ORVIK_HD inline Permittivity hallikainen_soil_permittivity(float frequency_hz, float sand, float clay, float moisture) {
    const float g = frequency_hz / 1e9f;
    const float sa = 100.0f * sand;
    const float cl = 100.0f * clay;
    int lo = 0;
    int hi = 1;
    if (g >= 18.0f) {
        lo = hi = 8;
    } else if (g > 1.4f) {
        for (int i = 0; i < 8; ++i) {
            if (detail::tabulated_soil_frequency_ghz(i) < g && g <= detail::tabulated_soil_frequency_ghz(i + 1)) {
                lo = i;
                hi = i + 1;
                break;
            }
        }
    }
    const float u = lo == hi
                        ? 0.0f
                        : (g - detail::tabulated_soil_frequency_ghz(lo)) /
                              (detail::tabulated_soil_frequency_ghz(hi) - detail::tabulated_soil_frequency_ghz(lo));
    const float real = detail::tabulated_soil_polynomial(detail::tabulated_soil_real_row(lo),
                                                         detail::tabulated_soil_real_row(hi), u, sa, cl, moisture);
    const float loss = detail::tabulated_soil_polynomial(detail::tabulated_soil_loss_row(lo),
                                                         detail::tabulated_soil_loss_row(hi), u, sa, cl, moisture);
    return {real, fmaxf(loss, 0.0f)};
}

// Returns the permittivity of wood with gravimetric moisture times factor
// (every caller passes 0.5) as its water fraction, at temperature_k and
// frequency_hz: bound water up to a fraction of 0.12, free water above.
ORVIK_HD inline Permittivity trunk_permittivity(float frequency_hz, float moisture, float temperature_k, float factor) {
    const float v = moisture * factor;
    const float vb = fminf(v, 0.12f);
    const float vf = fmaxf(v - 0.12f, 0.0f);
    const float t = temperature_k - 273.15f;
    const float w = kTwoPiF * frequency_hz;
    const float d = 88.045f - 0.4147f * t + 6.295e-4f * t * t + 1.075e-5f * t * t * t - 4.9f;
    const float x = w * (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t);
    const float y = w * 4e-11f;
    const float real = vf * (d / (1.0f + x * x) + 4.9f - 1.0f) + vb * (52.8f / (1.0f + y * y) + 4.9f - 1.5f) + 1.5f;
    const float loss = vf * d * x / (1.0f + x * x) + vb * 52.8f * y / (1.0f + y * y);
    return {real, loss};
}

// Returns the soil permittivity of the selected model for sand and clay mass
// fractions and volumetric moisture; temperature_k is read by the
// semi-empirical model only (bulk density 1.28 g/cm^3).
ORVIK_HD inline Permittivity soil_permittivity(SoilModel model, float frequency_hz, float sand, float clay,
                                               float moisture, float temperature_k) {
    switch (model) {
        case SoilModel::clay_fraction: return mironov_soil_permittivity(frequency_hz, clay, moisture);
        case SoilModel::tabulated: return hallikainen_soil_permittivity(frequency_hz, sand, clay, moisture);
        case SoilModel::semi_empirical: break;
    }
    return dobson_soil_permittivity(frequency_hz, sand, clay, moisture, temperature_k, 1.28f);
}

}  // namespace orvik::surface
