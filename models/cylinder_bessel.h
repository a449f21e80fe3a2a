// Cylinder Bessel functions for the modal series of a dielectric cylinder:
// tables of orders 0..31 of J_n and Y_n of a real argument and of J_n of a
// complex argument.
//
// Methods favour robustness over speed: J by Miller's backward recurrence
// with rescaling, normalised by the Neumann sum (real) or by a power series
// of J_0 (complex, in double); Y_0 and Y_1 by their ascending series below 8
// and the Hankel asymptotic polynomials (Abramowitz & Stegun 9.4.3, 9.4.6)
// from 8, then upward recurrence. Fixed work arrays, no heap.
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "models/microwave_complex.h"

#include <math.h>

namespace orvik::surface {

inline constexpr int bessel_table_size = 32;
inline constexpr int bessel_max_start_order = 80;

struct BesselTable {
    float v[bessel_table_size];
};

struct ComplexBesselTable {
    ComplexF v[bessel_table_size];
};

struct BesselY01 {
    float y0 = 0.0f;
    float y1 = 0.0f;
};

// Returns the start order M of the backward recurrences for an argument of
// magnitude `magnitude`: floor(magnitude) + 20, at least 51 and at most 80.
ORVIK_HD inline int bessel_start_order(float magnitude) {
    // Compared in float first: casting a huge or NaN magnitude is undefined.
    if (!(magnitude < 60.0f)) return bessel_max_start_order;
    const int m = static_cast<int>(magnitude) + 20;
    return m <= 51 ? 51 : (m < bessel_max_start_order ? m : bessel_max_start_order);
}

// Returns the table J_0(x) .. J_31(x), single precision.
ORVIK_HD inline BesselTable bessel_j_real(float x) {
    BesselTable out{};
    if (fabsf(x) < 1e-12f) {
        out.v[0] = 1.0f;
        return out;
    }
    const int m = bessel_start_order(fabsf(x));
    float w[bessel_max_start_order + 2];
    w[m + 1] = 0.0f;
    w[m] = 1e-30f;
    for (int k = m; k >= 1; --k) {
        w[k - 1] = (static_cast<float>(2 * k) / x) * w[k] - w[k + 1];
        // Rescale before the unnormalised values overflow float.
        if (fabsf(w[k - 1]) > 1e30f) {
            for (int j = k - 1; j <= m + 1; ++j) w[j] *= 1e-30f;
        }
    }
    float s = 0.0f;
    for (int k = 2; k <= m; k += 2) s += w[k];
    s = w[0] + 2.0f * s;
    const float inv = 1.0f / s;
    for (int n = 0; n < bessel_table_size; ++n) out.v[n] = w[n] * inv;
    return out;
}

// Returns Y_0(x) and Y_1(x) for x > 0, single precision.
ORVIK_HD inline BesselY01 bessel_y01(float x) {
    if (x >= 8.0f) {
        const float z = 8.0f / x;
        const float y = z * z;
        const float a = sqrtf(kTwoOverPiF / x);
        const float p0 = 1.0f + y * (-0.0010986286f + y * (2.7345104e-5f + y * (-2.0733708e-6f + 2.0938872e-7f * y)));
        const float q0 =
            -0.015625f + y * (0.00014304888f + y * (-6.9111475e-6f + y * (7.621095e-7f - 9.349352e-8f * y)));
        const float p1 = 1.0f + y * (0.00183105f + y * (-3.5163965e-5f + y * (2.4575202e-6f - 2.4033702e-7f * y)));
        const float q1 =
            0.046875f + y * (-0.00020026909f + y * (8.449199e-6f + y * (-8.822899e-7f + 1.05787414e-7f * y)));
        const float x0 = x - 0.7853982f;
        const float x1 = x - 2.3561945f;
        return {a * (sinf(x0) * p0 + z * cosf(x0) * q0), a * (sinf(x1) * p1 + z * cosf(x1) * q1)};
    }
    const float h = 0.5f * x;
    const float b = -h * h;
    float s0 = 1.0f;  // J_0 sum
    float s1 = h;     // J_1 sum
    float e0 = 0.0f;  // extra sum of Y_0
    float e1 = 1.0f;  // extra sum of Y_1
    float term0 = 1.0f;
    float term1 = 1.0f;
    float hk = 0.0f;  // harmonic number H_k
    for (int k = 1; k <= 40; ++k) {
        const float fk = static_cast<float>(k);
        term0 = term0 * b / (fk * fk);
        s0 += term0;
        hk += 1.0f / fk;
        e0 -= hk * term0;
        term1 = term1 * b / (fk * (fk + 1.0f));
        s1 += term1 * h;
        const float hk1 = hk + 1.0f / (fk + 1.0f);
        e1 += (hk1 + hk) * term1;
        if (k >= 5 && fabsf(term0) < 1e-12f * fabsf(s0)) break;
    }
    const float l = logf(h) + 0.5772157f;
    return {(l * s0 + e0) * kTwoOverPiF, (l * s1 - 1.0f / x) * kTwoOverPiF - (h / kPiF) * e1};
}

// Returns the table Y_0(x) .. Y_31(x) for x > 0 by upward recurrence, single
// precision (orders far above x overflow toward -infinity).
ORVIK_HD inline BesselTable bessel_y_real(float x) {
    BesselTable out{};
    const BesselY01 y = bessel_y01(x);
    out.v[0] = y.y0;
    out.v[1] = y.y1;
    for (int n = 1; n < bessel_table_size - 1; ++n) {
        out.v[n + 1] = (static_cast<float>(2 * n) / x) * out.v[n] - out.v[n - 1];
    }
    return out;
}

// Returns J_0(z) for a complex z by its power series, summed in double.
ORVIK_HD inline ComplexF bessel_j0_complex_series(ComplexF z) {
    const double zr = z.re;
    const double zi = z.im;
    const ComplexD w{(zr * zr - zi * zi) * -0.25, 2.0 * zr * zi * -0.25};
    ComplexD term{1.0, 0.0};
    ComplexD sum{1.0, 0.0};
    for (int k = 1; k <= 249; ++k) {
        const double k2 = static_cast<double>(k) * static_cast<double>(k);
        term = (term * w) / k2;
        sum = sum + term;
        if (k > 8 && sqrt(norm2(term)) < 1e-14 * sqrt(norm2(sum))) break;
    }
    return {static_cast<float>(sum.re), static_cast<float>(sum.im)};
}

// Returns the table J_0(z) .. J_31(z) for a complex z: backward recurrence in
// double, normalised by the series J_0.
ORVIK_HD inline ComplexBesselTable bessel_j_complex(ComplexF z) {
    ComplexBesselTable out{};
    const float modulus = sqrtf(z.re * z.re + z.im * z.im);
    if (modulus < 1e-12f) {
        out.v[0] = {1.0f, 0.0f};
        return out;
    }
    const int m = bessel_start_order(modulus);
    const ComplexD zd{z.re, z.im};
    const double zz = norm2(zd);
    const ComplexD inv_z{zd.re / zz, -zd.im / zz};
    ComplexD w[bessel_max_start_order + 2];
    w[m + 1] = {0.0, 0.0};
    w[m] = {1e-30, 0.0};
    for (int k = m; k >= 1; --k) {
        w[k - 1] = (2.0 * k) * inv_z * w[k] - w[k + 1];
        // Rescale long before double overflows.
        if (norm2(w[k - 1]) > 1e200) {
            for (int j = k - 1; j <= m + 1; ++j) w[j] = w[j] * 1e-100;
        }
    }
    const ComplexF j0 = bessel_j0_complex_series(z);
    const ComplexD f = ComplexD{j0.re, j0.im} / w[0];
    for (int n = 0; n < bessel_table_size; ++n) {
        const ComplexD v = w[n] * f;
        out.v[n] = {static_cast<float>(v.re), static_cast<float>(v.im)};
    }
    return out;
}

}  // namespace orvik::surface
