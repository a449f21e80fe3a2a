// Bistatic scattering matrix of a finite dielectric cylinder (a tree trunk).
//
// Method: the infinite-cylinder approximation (as in Karam & Fung 1988): the
// interior field of an infinite cylinder of the same radius and permittivity,
// expanded in cylindrical waves of orders 0..30 and summed in double, cut to
// the cylinder's length by a sinc factor. The geometry, local frames and
// change of polarisation basis are single precision.
//
// A direction parallel to the axis leaves the local frames undefined; the
// elements are then not finite (callers decide how to treat such paths).
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"
#include "models/cylinder_bessel.h"
#include "models/microwave_complex.h"
#include "models/soil_dielectric.h"

#include <math.h>

namespace orvik::surface {

inline constexpr int cylinder_max_order = 30;

// Modal-series amplitudes in the cylinder frame: vertical-vertical,
// horizontal-horizontal and the cross term (dimensionless).
struct CylinderSeriesAmplitudes {
    ComplexF s1;
    ComplexF s2;
    ComplexF s3;
};

// Bistatic scattering matrix in the global h/v bases, scattered polarisation
// first (vh: vertical scattered from horizontal incident), in metres.
struct CylinderScatteringMatrix {
    ComplexF vv;
    ComplexF vh;
    ComplexF hv;
    ComplexF hh;
};

// Returns the series amplitudes (S1, S2, S3) of an infinite cylinder of
// radius_m and permittivity at frequency_hz, for an incident direction at
// `angle` (rad, magnitude used) above the plane normal to the axis and an
// azimuth (rad) from incident to scattered direction around the axis. Zero
// for incidence along the axis.
ORVIK_HD inline CylinderSeriesAmplitudes cylinder_series_amplitudes(float frequency_hz, float radius_m,
                                                                    Permittivity permittivity, float angle,
                                                                    float azimuth) {
    CylinderSeriesAmplitudes out{};
    const double mu = cos(static_cast<double>(angle));
    const double s = sin(static_cast<double>(angle));
    if (fabs(mu) < 1e-6) return out;
    const double kr = (static_cast<double>(frequency_hz) * 2.0 * kPi / 2.998e8) * static_cast<double>(radius_m);
    const double x0 = kr * mu;
    const ComplexD eps{static_cast<double>(permittivity.real), fabs(static_cast<double>(permittivity.loss))};
    const ComplexD z{eps.re - s * s, eps.im};
    const ComplexD q = (1.0 / z - ComplexD{1.0 / (mu * mu), 0.0}) * (s / kr);
    const double zabs = sqrt(norm2(z));
    const ComplexD e{sqrt((zabs + z.re) * 0.5), sqrt((zabs - z.re) * 0.5)};
    const ComplexD x1 = kr * e;
    const ComplexD e1 = eps / e;
    const ComplexD e2 = 1.0 / e;

    const BesselTable jt = bessel_j_real(static_cast<float>(x0));
    const BesselTable yt = bessel_y_real(static_cast<float>(x0));
    const ComplexBesselTable gt = bessel_j_complex({static_cast<float>(x1.re), static_cast<float>(x1.im)});
    const double x1n = norm2(x1);
    const ComplexD inv_x1{x1.re / x1n, -x1.im / x1n};

    ComplexD sum1{}, sum2{}, sum3{};
    const ComplexD i_unit{0.0, 1.0};
    for (int n = 0; n <= cylinder_max_order; ++n) {
        // Y_n grows like (n-1)! (2/x0)^n and leaves float range for orders
        // well above a small x0 (thin trunks, paths close to the axis). Such
        // orders contribute nothing: their terms fall like J_n / Y_n. Every
        // higher order has overflowed too.
        if (!is_finite_value(yt.v[n]) || !is_finite_value(yt.v[n + 1])) break;
        const double dn = static_cast<double>(n);
        const double j = jt.v[n];
        const double jd = (dn / x0) * j - static_cast<double>(jt.v[n + 1]);
        const double y = yt.v[n];
        const double yd = (dn / x0) * y - static_cast<double>(yt.v[n + 1]);
        const ComplexD h{j, y};
        const ComplexD hd{jd, yd};
        const ComplexD jj{j, 0.0};
        const ComplexD jjd{jd, 0.0};
        const ComplexD g{gt.v[n].re, gt.v[n].im};
        const ComplexD gn1{gt.v[n + 1].re, gt.v[n + 1].im};
        const ComplexD gd = dn * inv_x1 * g - gn1;
        const ComplexD p = dn * q;
        const ComplexD a = e1 * gd * h - g * hd / mu;
        const ComplexD b = e2 * gd * h - g * hd / mu;
        const ComplexD v = e1 * gd * jj - g * jjd / mu;
        const ComplexD u = e2 * gd * jj - g * jjd / mu;
        const ComplexD pp = p * g * h;
        const ComplexD d = a * b - pp * pp;
        // A vanishing determinant (no propagating mode) contributes nothing.
        if (norm2(d) <= 1e-60) continue;
        const ComplexD nn = p * p * g * g * jj * h;
        const ComplexD t1 = (nn - b * v) / d;
        const ComplexD t2 = (nn - a * u) / d;
        const double sign = (n % 2 == 0) ? 1.0 : -1.0;
        if (n == 0) {
            sum1 = sum1 + t1;
            sum2 = sum2 + t2;
            continue;
        }
        const ComplexD t3 = i_unit * (2.0 / (kPi * x0)) * p * g * g / (mu * d);
        const double c = 2.0 * cos(dn * static_cast<double>(azimuth));
        const double sn = 2.0 * sin(dn * static_cast<double>(azimuth));
        sum1 = sum1 + (sign * c) * t1;
        sum2 = sum2 + (sign * c) * t2;
        sum3 = sum3 + (sign * sn) * (i_unit * t3);
    }
    out.s1 = {static_cast<float>(sum1.re), static_cast<float>(sum1.im)};
    out.s2 = {static_cast<float>(sum2.re), static_cast<float>(sum2.im)};
    out.s3 = {static_cast<float>(sum3.re), static_cast<float>(sum3.im)};
    return out;
}

namespace detail {

struct Vec3f {
    float x, y, z;
};

// Returns the unit vector of a polar angle and azimuth (rad).
ORVIK_HD inline Vec3f direction_from_angles(float polar, float azimuth) {
    const float st = sinf(polar);
    return {st * cosf(azimuth), st * sinf(azimuth), cosf(polar)};
}
// Returns a . b.
ORVIK_HD inline float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Returns a x b.
ORVIK_HD inline Vec3f cross(Vec3f a, Vec3f b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Returns v / |v| (not finite for a zero vector).
ORVIK_HD inline Vec3f normalized(Vec3f v) {
    const float n = sqrtf(dot(v, v));
    return {v.x / n, v.y / n, v.z / n};
}
// Returns c clamped to [-1, 1].
ORVIK_HD inline float clamp_cosine(float c) { return fminf(fmaxf(c, -1.0f), 1.0f); }

// Local h/v polarisation frames about the axis, incident then scattered.
struct CylinderFrames {
    Vec3f hi, vi, hs, vs;
};

// Returns i w (s_local . M . r_local) for global scattered and incident
// polarisation vectors s and r and the local matrix M (rows scattered h, v;
// columns incident h, v).
ORVIK_HD inline ComplexF cylinder_matrix_element(ComplexF iw, ComplexF m00, ComplexF m01, ComplexF m10, ComplexF m11,
                                                 const CylinderFrames& f, Vec3f s, Vec3f r) {
    const float sh = dot(s, f.hs), sv = dot(s, f.vs);
    const float rh = dot(r, f.hi), rv = dot(r, f.vi);
    const ComplexF row_h = m00 * rh + m01 * rv;
    const ComplexF row_v = m10 * rh + m11 * rv;
    return iw * (row_h * sh + row_v * sv);
}

}  // namespace detail

// Returns the length factor sinc(k d L / 2) of a cylinder of length_m, with
// d = a.k2 - a.k1 the difference of the scattered and incident direction
// cosines along the axis; exactly 1 inside the specular cone |d| < 0.01.
ORVIK_HD inline float cylinder_length_factor(float frequency_hz, float d, float length_m) {
    if (!(fabsf(d) >= 0.01f)) return 1.0f;
    const float x = (frequency_hz * kTwoPiF / 2.998e8f) * d * length_m * 0.5f;
    return sinf(x) / x;
}

// Returns the bistatic scattering matrix (m) of a finite cylinder of radius_m,
// length_m and permittivity at frequency_hz, for incident and scattered
// propagation directions and the axis given as (polar angle, azimuth) in rad.
ORVIK_HD inline CylinderScatteringMatrix cylinder_scattering_matrix(float incident_polar, float incident_azimuth,
                                                                    float scattered_polar, float scattered_azimuth,
                                                                    float axis_polar, float axis_azimuth,
                                                                    float frequency_hz, float radius_m, float length_m,
                                                                    Permittivity permittivity) {
    using detail::Vec3f;
    const Vec3f k1 = detail::direction_from_angles(incident_polar, incident_azimuth);
    const Vec3f k2 = detail::direction_from_angles(scattered_polar, scattered_azimuth);
    const Vec3f a = detail::direction_from_angles(axis_polar, axis_azimuth);
    // Global polarisation vectors in closed form: defined for every direction,
    // including the vertical ones where z x k vanishes.
    const Vec3f vi{cosf(incident_polar) * cosf(incident_azimuth), cosf(incident_polar) * sinf(incident_azimuth),
                   -sinf(incident_polar)};
    const Vec3f hi{-sinf(incident_azimuth), cosf(incident_azimuth), 0.0f};
    const Vec3f vs{cosf(scattered_polar) * cosf(scattered_azimuth), cosf(scattered_polar) * sinf(scattered_azimuth),
                   -sinf(scattered_polar)};
    const Vec3f hs{-sinf(scattered_azimuth), cosf(scattered_azimuth), 0.0f};
    // Local frames about the axis.
    const Vec3f hli = detail::normalized(detail::cross(a, k1));
    const Vec3f vli = detail::normalized(detail::cross(hli, k1));
    const Vec3f hls = detail::normalized(detail::cross(a, k2));
    const Vec3f vls = detail::normalized(detail::cross(hls, k2));

    const float psi = kHalfPiF - acosf(-detail::clamp_cosine(detail::dot(a, k1)));
    const float b = acosf(detail::clamp_cosine(detail::dot(a, k2)));

    // Azimuth from incident to scattered direction around the axis.
    const Vec3f pa{-sinf(axis_azimuth), cosf(axis_azimuth), 0.0f};
    const Vec3f ta{cosf(axis_polar) * cosf(axis_azimuth), cosf(axis_polar) * sinf(axis_azimuth), -sinf(axis_polar)};
    float u1x = -detail::dot(k1, pa), u1y = -detail::dot(k1, ta);
    float u2x = detail::dot(k2, pa), u2y = detail::dot(k2, ta);
    const float n1 = sqrtf(u1x * u1x + u1y * u1y);
    const float n2 = sqrtf(u2x * u2x + u2y * u2y);
    u1x /= n1;
    u1y /= n1;
    u2x /= n2;
    u2y /= n2;
    float phi = acosf(detail::clamp_cosine(u2x * u1x + u2y * u1y));
    if (u2x * u1y - u2y * u1x < 0.0f) phi = -phi;

    const CylinderSeriesAmplitudes s =
        cylinder_series_amplitudes(frequency_hz, radius_m, permittivity, fabsf(psi), phi);

    const float d = sinf(kHalfPiF - b) + sinf(psi);
    const float f = cylinder_length_factor(frequency_hz, d, length_m);
    const float w = -(cosf(kHalfPiF - b) * length_m / (cosf(psi) * kPiF) * f);

    const ComplexF iu{0.0f, 1.0f};
    // Local matrix: rows scattered (h, v), columns incident (h, v).
    const ComplexF m00 = s.s2;
    const ComplexF m01 = -(iu * s.s3);
    const ComplexF m10 = iu * s.s3;
    const ComplexF m11 = s.s1;
    const ComplexF iw{0.0f, w};
    const detail::CylinderFrames frames{hli, vli, hls, vls};
    return {detail::cylinder_matrix_element(iw, m00, m01, m10, m11, frames, vs, vi),
            detail::cylinder_matrix_element(iw, m00, m01, m10, m11, frames, vs, hi),
            detail::cylinder_matrix_element(iw, m00, m01, m10, m11, frames, hs, vi),
            detail::cylinder_matrix_element(iw, m00, m01, m10, m11, frames, hs, hi)};
}

}  // namespace orvik::surface
