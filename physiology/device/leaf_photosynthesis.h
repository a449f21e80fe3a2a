// Leaf photosynthesis in two formulations that share one input and one
// result record:
// - Farquhar: Rubisco- and light-limited assimilation with Ball-Berry
//   stomatal conductance, the intercellular CO2 bracketed between supply and
//   demand;
// - Scope (code 0): a biochemical model with fluorescence yields, whose
//   intercellular CO2 is found by a bracketed regula falsi in bar.
// Single precision throughout; nothing throws. A failed Scope solve returns
// NaN values with converged 0.
#pragma once

#include <math.h>
#include <stdint.h>

#include <cmath>

#include "core/device/host_device.h"
#include "physiology/device/leaf_constants.h"

namespace orvik::physiology {

struct LeafPhotosynthesisInput {
    float apar = 0.0f;  // absorbed PAR photon flux, umol m-2 s-1
    float temperature = 0.0f;  // leaf temperature, K
    float co2 = 0.0f;  // CO2 at the leaf surface, ppm
    float relative_humidity = 0.0f;  // 0..1, Farquhar only
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;  // Farquhar only
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;  // minimum stomatal conductance
    float quantum_yield = 0.0f;  // fluorescence scale; 0 switches fluorescence off
    int32_t max_iterations = 0;
    float tolerance = 0.0f;  // Ci tolerance in ppm (Farquhar); must be positive (Scope)
    uint8_t formulation = 0;  // 0 Scope, anything else Farquhar
    float pressure = 0.0f;  // Pa, Scope only
    float oxygen = 0.0f;  // O2, per mille, Scope only
    float vapor_pressure = 0.0f;  // Pa, Scope only
};

// Farquhar fills an, gs, ci, phi_f and converged and leaves the rest 0;
// Scope fills every field.
struct LeafPhotosynthesisResult {
    float an = 0.0f;  // net assimilation, umol m-2 s-1
    float gs = 0.0f;
    float ci = 0.0f;  // ppm
    float phi_f = 0.0f;
    uint8_t converged = 0;
    float gross_assimilation = 0.0f;
    float carboxylation_rate = 0.0f;
    float electron_limited_rate = 0.0f;
    float export_limited_rate = 0.0f;
    float vcmax = 0.0f;
    float rd = 0.0f;
    float potential_electron_transport = 0.0f;
    float actual_electron_transport = 0.0f;
    float photochemical_yield = 0.0f;
    float kn = 0.0f;
    float npq = 0.0f;
    float qe = 0.0f;
    float qq = 0.0f;
    float fo = 0.0f;
    float fm = 0.0f;
    float fo0 = 0.0f;
    float fm0 = 0.0f;
    float kn_share = 0.0f;
    float fluorescence = 0.0f;
    float ci_residual = 0.0f;
    uint16_t iterations = 0;
};

// Every value NaN, not converged, after the given number of iterations.
ORVIK_HD inline LeafPhotosynthesisResult failed_photosynthesis_result(uint16_t iterations) {
    LeafPhotosynthesisResult r;
    r.an = r.gs = r.ci = r.phi_f = NAN;
    r.gross_assimilation = r.carboxylation_rate = r.electron_limited_rate = r.export_limited_rate = NAN;
    r.vcmax = r.rd = r.potential_electron_transport = r.actual_electron_transport = NAN;
    r.photochemical_yield = r.kn = r.npq = r.qe = r.qq = NAN;
    r.fo = r.fm = r.fo0 = r.fm0 = r.kn_share = r.fluorescence = r.ci_residual = NAN;
    r.converged = 0;
    r.iterations = iterations;
    return r;
}

// Temperature response exp(Ha (T - T0) / (R T0 T)).
ORVIK_HD inline float arrhenius(float activation_energy, float temperature) {
    return expf((temperature - kReferenceTemperature) * activation_energy / (temperature * kGasConstantAtReference));
}

// Decline above the optimum, 1 at the reference temperature.
ORVIK_HD inline float high_temperature_factor(float temperature, float entropy, float deactivation_energy) {
    return (1.0f + expf((entropy * kReferenceTemperature - deactivation_energy) / kGasConstantAtReference)) /
           (1.0f + expf((temperature * entropy - deactivation_energy) / (temperature * kGasConstant)));
}

ORVIK_HD inline float peaked_arrhenius(float k25, float activation_energy, float deactivation_energy, float entropy,
                                       float temperature) {
    return k25 * arrhenius(activation_energy, temperature) *
           high_temperature_factor(temperature, entropy, deactivation_energy);
}

// The root (sign_hint <= 0: the smaller for a > 0) of a x^2 + b x + c.
ORVIK_HD inline float select_quadratic_root(float a, float b, float c, float sign_hint) {
    const float sign = sign_hint <= 0.0f ? -1.0f : 1.0f;
    return (sign * sqrtf(fmaxf(0.0f, b * b - 4.0f * a * c)) - b) / (2.0f * a);
}

// The Farquhar leaf at its temperature: the rates that set assimilation
// against the intercellular CO2, and the Ball-Berry stomata that supply it.
struct FarquharLeaf {
    float vcmax;
    float km;
    float j;  // electron transport, which does not depend on Ci
    float gamma_star;
    float rd;
    float ca;
    float ci_floor;  // the lowest Ci the supply reaches
    float slope_humidity;  // Ball-Berry slope times relative humidity
    float g0;
};

// Net assimilation at Ci: the lesser of the Rubisco- and light-limited rates,
// less respiration. The ratios first, so that a huge Ci cannot overflow.
ORVIK_HD inline float farquhar_net_assimilation(const FarquharLeaf& f, float ci) {
    const float aj = f.j * 0.25f * ((ci - f.gamma_star) / (ci + 2.0f * f.gamma_star + 1e-12f));
    const float ac = f.vcmax * ((ci - f.gamma_star) / (ci + f.km + 1e-12f));
    return fminf(ac, aj) - f.rd;
}

ORVIK_HD inline float ball_berry_conductance(const FarquharLeaf& f, float an) {
    return fmaxf(f.g0, fmaxf(0.0f, an) * f.slope_humidity / (f.ca + 1e-12f) + f.g0);
}

// The Ci the stomata supply for an assimilation: respiration leaves the leaf
// whatever the conductance, uptake draws Ci down from Ca by 1.6 An / gs, to
// the floor when the conductance cannot carry it (closed stomata at any Ca).
ORVIK_HD inline float ball_berry_supplied_ci(const FarquharLeaf& f, float an, float gs) {
    if (!(an > 0.0f)) return f.ca;
    const float drawdown = 1.6f * an;
    if (!(drawdown < (f.ca - f.ci_floor) * gs)) return f.ci_floor;
    return fminf(f.ca, fmaxf(f.ci_floor, f.ca - drawdown / gs));
}

// Supplied less trial Ci: falls with Ci, from >= 0 at the floor to <= 0 at Ca,
// and is steep where the conductance is small.
ORVIK_HD inline float farquhar_ci_gap(const FarquharLeaf& f, float ci) {
    const float an = farquhar_net_assimilation(f, ci);
    return ball_berry_supplied_ci(f, an, ball_berry_conductance(f, an)) - ci;
}

// The Ci at which demand is 0, each limitation's (V G* + Rd K) / (V - Rd),
// held to [floor, Ca]; Ca when one of them cannot outrun respiration.
ORVIK_HD inline float farquhar_compensation_point(const FarquharLeaf& f) {
    const float light = 0.25f * f.j;
    if (!(f.vcmax > f.rd) || !(light > f.rd)) return f.ca;
    const float rubisco_point = (f.vcmax * f.gamma_star + f.rd * f.km) / (f.vcmax - f.rd);
    const float light_point = (light + 2.0f * f.rd) * f.gamma_star / (light - f.rd);
    return fminf(f.ca, fmaxf(f.ci_floor, fmaxf(rubisco_point, light_point)));
}

// Ci solves supply = demand by regula falsi with the Illinois step on a
// bracket that holds the root at every conductance, from the compensation
// point (or the floor) to Ca; converged when the gap or the bracket is within
// the tolerance after at most max_iterations trials, then refined by the
// secant through the last two. Respiration leaves the leaf at any
// conductance (Ci = Ca, An = -Rd in the dark); closed stomata (no conductance
// at any uptake) take up nothing: An 0 at the compensation point.
ORVIK_HD inline LeafPhotosynthesisResult farquhar_photosynthesis(const LeafPhotosynthesisInput& in) {
    const float t = in.temperature;
    FarquharLeaf f;
    f.vcmax = peaked_arrhenius(in.vcmax25, 65330.0f, 150000.0f, 490.0f, t);
    const float jmax = peaked_arrhenius(in.jmax25, 43540.0f, 150000.0f, 490.0f, t);
    f.rd = in.rd25 * arrhenius(46390.0f, t);
    f.gamma_star = 42.7f * arrhenius(37830.0f, t);
    const float ko = 278.4f * arrhenius(36380.0f, t);
    const float kc = 404.9f * arrhenius(79430.0f, t);
    f.km = kc * (1.0f + 209.0f / ko);
    const float light = 0.3f * in.apar;
    const float sum = light + jmax;
    f.j = (sum - sqrtf(fmaxf(0.0f, sum * sum - 2.8f * light * jmax))) / 1.4f;
    f.ca = in.co2;
    f.ci_floor = fminf(10.0f, f.ca);
    f.slope_humidity = in.ball_berry_slope * in.relative_humidity;
    f.g0 = in.ball_berry_intercept;

    LeafPhotosynthesisResult r;
    r.an = -f.rd;
    r.gs = f.g0;
    r.ci = 0.7f * f.ca;
    if (in.max_iterations > 0) {
        float hi = f.ca, gap_hi = farquhar_ci_gap(f, hi);
        const float point = farquhar_compensation_point(f);
        float lo = point, gap_lo = farquhar_ci_gap(f, lo);
        if (!(gap_lo >= 0.0f)) lo = f.ci_floor, gap_lo = farquhar_ci_gap(f, lo);
        const bool hi_nearer = fabsf(gap_hi) <= fabsf(gap_lo);
        float x = hi_nearer ? hi : lo, gap = hi_nearer ? gap_hi : gap_lo;
        float previous = hi_nearer ? lo : hi, previous_gap = hi_nearer ? gap_lo : gap_hi;
        const bool closed = f.g0 <= 0.0f && !(f.slope_humidity > 0.0f);
        if (closed) {
            x = gap_hi < 0.0f ? point : hi;
            r.converged = gap_hi == gap_hi ? 1 : 0;
        } else {
            int32_t side = 0;  // the end moved last: -1 lo, +1 hi
            for (int32_t count = 0;;) {
                if (in.tolerance > fabsf(gap) || in.tolerance > hi - lo) {
                    r.converged = 1;
                    break;
                }
                if (count++ >= in.max_iterations) break;
                previous = x, previous_gap = gap;
                x = hi - gap_hi * (hi - lo) / (gap_hi - gap_lo);
                if (!(lo < x && x < hi)) x = 0.5f * (lo + hi);
                if (!(lo < x && x < hi)) {
                    // No float lies between the ends: Ci is resolved whatever
                    // the tolerance asked, alike on every device.
                    x = previous, gap = previous_gap;
                    r.converged = 1;
                    break;
                }
                gap = farquhar_ci_gap(f, x);
                if (gap > 0.0f) {
                    lo = x, gap_lo = gap;
                    if (side < 0) gap_hi *= 0.5f;
                    side = -1;
                } else {
                    hi = x, gap_hi = gap;
                    if (side > 0) gap_lo *= 0.5f;
                    side = 1;
                }
            }
            if (r.converged != 0 && gap != 0.0f && gap != previous_gap) {
                const float refined = x - gap * (x - previous) / (gap - previous_gap);
                if (lo <= refined && refined <= hi) x = refined;
            }
        }
        r.ci = x;
        r.an = closed && x < f.ca ? 0.0f : farquhar_net_assimilation(f, x);
        r.gs = ball_berry_conductance(f, r.an);
    }

    if (in.quantum_yield > 0.0f) {
        const float w = 0.425f * in.apar;
        float y = 0.01f;
        if (!(w < 1e-6f)) {
            // Against the 25 degC capacity, not Jmax at leaf temperature.
            const float capacity = in.jmax25 / 0.8f;
            const float b = fminf(4.0f * fmaxf(r.an, 0.0f) / w, 0.8f);
            const float x = fmaxf(0.0f, w - capacity);
            y = 0.05f / (2.0f * x / (capacity + x + 1e-12f) + 4.0f * b / 0.8f + 1.0f);
        }
        r.phi_f = in.quantum_yield / 0.03f * y;
    }
    return r;
}

// The leaf's rates at its temperature, in bar where a pressure is meant.
struct ScopeLeafRates {
    float ppm_to_bar;  // k
    float cs;  // CO2 at the surface
    float gamma_star;
    float vcmax;
    float rd;
    float km;
    float kd;  // thermal dissipation rate constant
    float po0;  // dark-adapted photochemical yield
    float je;  // potential electron transport
    float relative_humidity;
    float ball_berry_slope;
    float ball_berry_intercept;
};

struct ColimitedAssimilation {
    float a;  // net
    float ag;  // gross
    float vc;
    float ve;
    float vs;
    float e;  // CO2 per electron
};

ORVIK_HD inline ColimitedAssimilation colimited_assimilation(const ScopeLeafRates& s, float ci) {
    ColimitedAssimilation c;
    c.e = (ci - s.gamma_star) * 0.2f / (ci + 2.0f * s.gamma_star);
    c.ve = s.je * c.e;
    c.vc = s.vcmax * (ci - s.gamma_star) / (ci + s.km);
    const float v = select_quadratic_root(0.8f, -(c.vc + c.ve), c.vc * c.ve, c.vc < 0.0f ? 1.0f : -1.0f);
    c.vs = 0.5f * s.vcmax;
    const float sum = v + c.vs;
    c.ag = (sum - sqrtf(fmaxf(0.0f, sum * sum - 3.92f * v * c.vs))) / 1.96f;
    c.a = c.ag - s.rd;
    return c;
}

// The intercellular CO2 that Ball-Berry conductance gives for the
// assimilation at a trial value x.
ORVIK_HD inline float ball_berry_next_ci(const ScopeLeafRates& s, float x) {
    const float a = colimited_assimilation(s, x).a;
    const float k = s.ppm_to_bar;
    const float g0 = s.ball_berry_intercept;
    const float gs = fmaxf(g0, a * k * s.ball_berry_slope * s.relative_humidity / (s.cs + 1e-9f) + g0);
    return fmaxf(0.3f * s.cs, s.cs - 1.6f * a * k / gs);
}

ORVIK_HD inline float ball_berry_ci_residual(const ScopeLeafRates& s, float x) { return ball_berry_next_ci(s, x) - x; }

ORVIK_HD inline bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

ORVIK_HD inline bool scope_input_valid(const LeafPhotosynthesisInput& in) {
    return std::isfinite(in.apar) && in.apar >= 0.0f && finite_positive(in.temperature) && finite_positive(in.co2) &&
           finite_positive(in.pressure) && finite_positive(in.oxygen) && finite_positive(in.vapor_pressure) &&
           finite_positive(in.vcmax25) && std::isfinite(in.rd25) && in.rd25 >= 0.0f &&
           finite_positive(in.ball_berry_slope) && finite_positive(in.ball_berry_intercept) &&
           finite_positive(in.tolerance) && in.max_iterations >= 1 && in.max_iterations <= 100;
}

ORVIK_HD inline LeafPhotosynthesisResult biochemistry_with_fluorescence(const LeafPhotosynthesisInput& in) {
    if (!scope_input_valid(in)) return failed_photosynthesis_result(0);
    const float t = in.temperature;
    const float tc = t - kFreezingPoint;
    const float rt = 1.0f - kReferenceTemperature / t;
    ScopeLeafRates s;
    s.ppm_to_bar = in.pressure * 1e-5f * 1e-6f;
    s.cs = in.co2 * s.ppm_to_bar;
    const float oxygen = in.oxygen * 0.001f * in.pressure * 1e-5f;
    // Activation energies over R T0: 65330, 46390, 37830, 36380 and 79430.
    s.vcmax = in.vcmax25 * expf(26.355291f * rt) * high_temperature_factor(t, 485.0f, 149250.0f);
    s.rd = in.rd25 * expf(18.714556f * rt) * high_temperature_factor(t, 490.0f, 150650.0f);
    s.gamma_star = 0.5f * oxygen / 2444.0f * expf(15.261299f * rt);
    const float ko = 0.279f * expf(14.676343f * rt);
    const float kc = 4.05e-4f * expf(32.043484f * rt);
    s.km = kc * (1.0f + oxygen / ko);
    // Its own saturation formula, apart from the energy balance's.
    s.relative_humidity = fminf(1.0f, in.vapor_pressure / (610.7f * powf(10.0f, 7.5f * tc / (tc + 237.3f))));
    s.kd = fmaxf(0.8738f, 0.0301f * tc + 0.0773f);
    s.po0 = 4.0f / (s.kd + 0.05f + 4.0f);
    s.je = 0.5f * s.po0 * in.apar;
    s.ball_berry_slope = in.ball_berry_slope;
    s.ball_berry_intercept = in.ball_berry_intercept;

    // Bracket the root between Cs and the first Ball-Berry update, or else
    // between 0.3 Cs and a Ci that no assimilation can reach.
    const float k = s.ppm_to_bar;
    const float first = ball_berry_next_ci(s, s.cs);
    float lo = fminf(s.cs, first);
    float hi = fmaxf(s.cs, first);
    float r_lo = ball_berry_ci_residual(s, lo);
    float r_hi = ball_berry_ci_residual(s, hi);
    if (r_lo * r_hi > 0.0f) {
        lo = 0.3f * s.cs;
        hi = s.cs + (fabsf(s.rd) + s.vcmax + s.je + 1.0f) * 1.6f * k / s.ball_berry_intercept;
        r_lo = ball_berry_ci_residual(s, lo);
        r_hi = ball_berry_ci_residual(s, hi);
    }
    if (!std::isfinite(r_lo) || !std::isfinite(r_hi) || r_lo * r_hi > 0.0f) return failed_photosynthesis_result(0);

    constexpr float kResidualTolerance = 1e-7f;  // bar
    float x = fabsf(r_hi) < fabsf(r_lo) ? hi : lo;
    float residual = fabsf(r_hi) < fabsf(r_lo) ? r_hi : r_lo;
    int32_t iterations = 0;
    while (!(fabsf(residual) <= kResidualTolerance)) {
        if (iterations >= in.max_iterations) return failed_photosynthesis_result(static_cast<uint16_t>(iterations));
        // Regula falsi, kept off the ends of the bracket; bisection otherwise.
        x = 0.5f * (lo + hi);
        if (fabsf(r_hi - r_lo) > 1e-20f) {
            const float p = hi - (hi - lo) * r_hi / (r_hi - r_lo);
            const float margin = 0.1f * (hi - lo);
            if (lo + margin < p && p < hi - margin) x = p;
        }
        residual = ball_berry_ci_residual(s, x);
        ++iterations;
        if (!std::isfinite(residual)) return failed_photosynthesis_result(static_cast<uint16_t>(iterations));
        if ((residual > 0.0f) == (r_lo > 0.0f)) {
            lo = x;
            r_lo = residual;
        } else {
            hi = x;
            r_hi = residual;
        }
    }

    const ColimitedAssimilation c = colimited_assimilation(s, x);
    LeafPhotosynthesisResult r;
    r.an = c.a;
    r.gs = fabsf(s.cs - x) > 1e-20f ? fmaxf(0.0f, c.a * 1.6f * k / (s.cs - x)) : s.ball_berry_intercept;
    r.ci = x / k;
    const float ja = fabsf(c.e) > 1e-20f ? c.ag / c.e : 0.0f;
    float ps = s.je > 0.0f ? ja * s.po0 / s.je : s.po0;
    if (!std::isfinite(ps)) ps = s.po0;
    const float quenched = powf(fmaxf(0.0f, 1.0f - ps / s.po0), 2.83f);
    const float kn = 2.7627199f * quenched / (quenched + 0.114f);
    const float kd = s.kd;
    r.fo0 = 0.05f / (kd + 4.05f);
    r.fm0 = 0.05f / (kd + 0.05f);
    r.fo = 0.05f / (kd + 4.05f + kn);
    r.fm = 0.05f / (kn + kd + 0.05f);
    const float fs = (1.0f - ps) * r.fm;
    r.qq = 1.0f - (fs - r.fo) / (r.fm - r.fo);
    r.qe = 1.0f - (r.fm - r.fo) / (r.fm0 - r.fo0);
    r.npq = kn / (kd + 0.05f);
    r.kn_share = kn / (kn + 4.0f + 0.05f + kd);
    r.phi_f = in.quantum_yield > 0.0f ? fs : 0.0f;
    r.fluorescence = r.phi_f * in.apar;
    r.ci_residual = residual;
    r.iterations = static_cast<uint16_t>(iterations);
    r.converged = 1;
    r.gross_assimilation = c.ag;
    r.carboxylation_rate = c.vc;
    r.electron_limited_rate = c.ve;
    r.export_limited_rate = c.vs;
    r.vcmax = s.vcmax;
    r.rd = s.rd;
    r.potential_electron_transport = s.je;
    r.actual_electron_transport = ja;
    r.photochemical_yield = ps;
    r.kn = kn;
    return r;
}

// The formulation a code selects: 0 Scope, anything else Farquhar.
ORVIK_HD inline LeafPhotosynthesisResult leaf_photosynthesis(const LeafPhotosynthesisInput& in) {
    return in.formulation != 0 ? farquhar_photosynthesis(in) : biochemistry_with_fluorescence(in);
}

}  // namespace orvik::physiology
