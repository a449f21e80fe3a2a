// Leaf photosynthesis in two formulations that share one input and one
// result record, the twin of physiology/device/leaf_photosynthesis.h:
// - Farquhar: Rubisco- and light-limited assimilation with Ball-Berry
//   stomatal conductance, the intercellular CO2 bracketed between supply and
//   demand;
// - Scope (code 0): a biochemical model with fluorescence yields, whose
//   intercellular CO2 is found by a bracketed regula falsi in bar.
// A failed Scope solve returns NaN values with converged 0.
#ifndef ORVIK_LIB_LEAF_PHOTOSYNTHESIS_GLSL
#define ORVIK_LIB_LEAF_PHOTOSYNTHESIS_GLSL

#include "lib/host_float.glsl"
#include "lib/leaf_constants.glsl"
#include "lib/vec3.glsl"

struct LeafPhotosynthesisInput {
    float apar;  // absorbed PAR photon flux, umol m-2 s-1
    float temperature;  // leaf temperature, K
    float co2;  // CO2 at the leaf surface, ppm
    float relative_humidity;  // 0..1, Farquhar only
    float vcmax25;
    float jmax25;  // Farquhar only
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;  // minimum stomatal conductance
    float quantum_yield;  // fluorescence scale; 0 switches fluorescence off
    int max_iterations;
    float tolerance;  // Ci tolerance in ppm (Farquhar); must be positive (Scope)
    uint formulation;  // 0 Scope, anything else Farquhar
    float pressure;  // Pa, Scope only
    float oxygen;  // O2, per mille, Scope only
    float vapor_pressure;  // Pa, Scope only
};

// Farquhar fills an, gs, ci, phi_f and converged and leaves the rest 0;
// Scope fills every field.
struct LeafPhotosynthesisResult {
    float an;  // net assimilation, umol m-2 s-1
    float gs;
    float ci;  // ppm
    float phi_f;
    uint converged;
    float gross_assimilation;
    float carboxylation_rate;
    float electron_limited_rate;
    float export_limited_rate;
    float vcmax;
    float rd;
    float potential_electron_transport;
    float actual_electron_transport;
    float photochemical_yield;
    float kn;
    float npq;
    float qe;
    float qq;
    float fo;
    float fm;
    float fo0;
    float fm0;
    float kn_share;
    float fluorescence;
    float ci_residual;
    uint iterations;
};

// Every value a, not converged, after the given number of iterations.
LeafPhotosynthesisResult uniform_photosynthesis_result(float a, uint iterations) {
    return LeafPhotosynthesisResult(a, a, a, a, 0u, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                    iterations);
}

// Every value NaN, not converged, after the given number of iterations.
LeafPhotosynthesisResult failed_photosynthesis_result(uint iterations) {
    return uniform_photosynthesis_result(uintBitsToFloat(0x7FC00000u), iterations);
}

// Temperature response exp(Ha (T - T0) / (R T0 T)).
float arrhenius(float activation_energy, float temperature) {
    return exp((temperature - kReferenceTemperature) * activation_energy / (temperature * kGasConstantAtReference));
}

// Decline above the optimum, 1 at the reference temperature.
float high_temperature_factor(float temperature, float entropy, float deactivation_energy) {
    return (1.0 + exp((entropy * kReferenceTemperature - deactivation_energy) / kGasConstantAtReference)) /
           (1.0 + exp((temperature * entropy - deactivation_energy) / (temperature * kGasConstant)));
}

float peaked_arrhenius(float k25, float activation_energy, float deactivation_energy, float entropy,
                       float temperature) {
    return k25 * arrhenius(activation_energy, temperature) *
           high_temperature_factor(temperature, entropy, deactivation_energy);
}

// The root (sign_hint <= 0: the smaller for a > 0) of a x^2 + b x + c.
float select_quadratic_root(float a, float b, float c, float sign_hint) {
    float sign = sign_hint <= 0.0 ? -1.0 : 1.0;
    return (sign * sqrt(host_fmax(0.0, b * b - 4.0 * a * c)) - b) / (2.0 * a);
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

float farquhar_net_assimilation(FarquharLeaf f, float ci) {
    float aj = f.j * 0.25 * ((ci - f.gamma_star) / (ci + 2.0 * f.gamma_star + 1e-12));
    float ac = f.vcmax * ((ci - f.gamma_star) / (ci + f.km + 1e-12));
    return host_fmin(ac, aj) - f.rd;
}

float ball_berry_conductance(FarquharLeaf f, float an) {
    return host_fmax(f.g0, host_fmax(0.0, an) * f.slope_humidity / (f.ca + 1e-12) + f.g0);
}

float ball_berry_supplied_ci(FarquharLeaf f, float an, float gs) {
    if (!(an > 0.0)) return f.ca;
    float drawdown = 1.6 * an;
    if (!(drawdown < (f.ca - f.ci_floor) * gs)) return f.ci_floor;
    return host_fmin(f.ca, host_fmax(f.ci_floor, f.ca - drawdown / gs));
}

float farquhar_ci_gap(FarquharLeaf f, float ci) {
    float an = farquhar_net_assimilation(f, ci);
    return ball_berry_supplied_ci(f, an, ball_berry_conductance(f, an)) - ci;
}

float farquhar_compensation_point(FarquharLeaf f) {
    float light = 0.25 * f.j;
    if (!(f.vcmax > f.rd) || !(light > f.rd)) return f.ca;
    float rubisco_point = (f.vcmax * f.gamma_star + f.rd * f.km) / (f.vcmax - f.rd);
    float light_point = (light + 2.0 * f.rd) * f.gamma_star / (light - f.rd);
    return host_fmin(f.ca, host_fmax(f.ci_floor, host_fmax(rubisco_point, light_point)));
}

// Ci solves supply = demand by regula falsi with the Illinois step on a
// bracket from the compensation point (or the floor) to Ca; see the host.
LeafPhotosynthesisResult farquhar_photosynthesis(LeafPhotosynthesisInput leaf) {
    float t = leaf.temperature;
    FarquharLeaf f;
    f.vcmax = peaked_arrhenius(leaf.vcmax25, 65330.0, 150000.0, 490.0, t);
    float jmax = peaked_arrhenius(leaf.jmax25, 43540.0, 150000.0, 490.0, t);
    f.rd = leaf.rd25 * arrhenius(46390.0, t);
    f.gamma_star = 42.7 * arrhenius(37830.0, t);
    float ko = 278.4 * arrhenius(36380.0, t);
    float kc = 404.9 * arrhenius(79430.0, t);
    f.km = kc * (1.0 + 209.0 / ko);
    float light = 0.3 * leaf.apar;
    float sum = light + jmax;
    f.j = (sum - sqrt(host_fmax(0.0, sum * sum - 2.8 * light * jmax))) / 1.4;
    f.ca = leaf.co2;
    f.ci_floor = host_fmin(10.0, f.ca);
    f.slope_humidity = leaf.ball_berry_slope * leaf.relative_humidity;
    f.g0 = leaf.ball_berry_intercept;

    LeafPhotosynthesisResult r = uniform_photosynthesis_result(0.0, 0u);
    r.an = -f.rd;
    r.gs = f.g0;
    r.ci = 0.7 * f.ca;
    if (leaf.max_iterations > 0) {
        float hi = f.ca;
        float gap_hi = farquhar_ci_gap(f, hi);
        float point = farquhar_compensation_point(f);
        float lo = point;
        float gap_lo = farquhar_ci_gap(f, lo);
        if (!(gap_lo >= 0.0)) {
            lo = f.ci_floor;
            gap_lo = farquhar_ci_gap(f, lo);
        }
        bool hi_nearer = abs(gap_hi) <= abs(gap_lo);
        float x = hi_nearer ? hi : lo;
        float gap = hi_nearer ? gap_hi : gap_lo;
        float previous = hi_nearer ? lo : hi;
        float previous_gap = hi_nearer ? gap_lo : gap_hi;
        bool closed = f.g0 <= 0.0 && !(f.slope_humidity > 0.0);
        if (closed) {
            x = gap_hi < 0.0 ? point : hi;
            r.converged = isnan(gap_hi) ? 0u : 1u;
        } else {
            int side = 0;  // the end moved last: -1 lo, +1 hi
            int count = 0;
            for (;;) {
                if (leaf.tolerance > abs(gap) || leaf.tolerance > hi - lo) {
                    r.converged = 1u;
                    break;
                }
                if (count++ >= leaf.max_iterations) break;
                previous = x;
                previous_gap = gap;
                x = hi - gap_hi * (hi - lo) / (gap_hi - gap_lo);
                if (!(lo < x && x < hi)) x = 0.5 * (lo + hi);
                if (!(lo < x && x < hi)) {
                    // No float lies between the ends: Ci is resolved whatever
                    // the tolerance asked, alike on every device.
                    x = previous;
                    gap = previous_gap;
                    r.converged = 1u;
                    break;
                }
                gap = farquhar_ci_gap(f, x);
                if (gap > 0.0) {
                    lo = x;
                    gap_lo = gap;
                    if (side < 0) gap_hi *= 0.5;
                    side = -1;
                } else {
                    hi = x;
                    gap_hi = gap;
                    if (side > 0) gap_lo *= 0.5;
                    side = 1;
                }
            }
            if (r.converged != 0u && gap != 0.0 && gap != previous_gap) {
                float refined = x - gap * (x - previous) / (gap - previous_gap);
                if (lo <= refined && refined <= hi) x = refined;
            }
        }
        r.ci = x;
        r.an = closed && x < f.ca ? 0.0 : farquhar_net_assimilation(f, x);
        r.gs = ball_berry_conductance(f, r.an);
    }

    if (leaf.quantum_yield > 0.0) {
        float w = 0.425 * leaf.apar;
        float y = 0.01;
        if (!(w < 1e-6)) {
            // Against the 25 degC capacity, not Jmax at leaf temperature.
            float capacity = leaf.jmax25 / 0.8;
            float b = host_fmin(4.0 * host_fmax(r.an, 0.0) / w, 0.8);
            float x = host_fmax(0.0, w - capacity);
            y = 0.05 / (2.0 * x / (capacity + x + 1e-12) + 4.0 * b / 0.8 + 1.0);
        }
        r.phi_f = leaf.quantum_yield / 0.03 * y;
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

ColimitedAssimilation colimited_assimilation(ScopeLeafRates s, float ci) {
    ColimitedAssimilation c;
    c.e = (ci - s.gamma_star) * 0.2 / (ci + 2.0 * s.gamma_star);
    c.ve = s.je * c.e;
    c.vc = s.vcmax * (ci - s.gamma_star) / (ci + s.km);
    float v = select_quadratic_root(0.8, -(c.vc + c.ve), c.vc * c.ve, c.vc < 0.0 ? 1.0 : -1.0);
    c.vs = 0.5 * s.vcmax;
    float sum = v + c.vs;
    c.ag = (sum - sqrt(host_fmax(0.0, sum * sum - 3.92 * v * c.vs))) / 1.96;
    c.a = c.ag - s.rd;
    return c;
}

// The intercellular CO2 that Ball-Berry conductance gives for the
// assimilation at a trial value x.
float ball_berry_next_ci(ScopeLeafRates s, float x) {
    float a = colimited_assimilation(s, x).a;
    float k = s.ppm_to_bar;
    float g0 = s.ball_berry_intercept;
    float gs = host_fmax(g0, a * k * s.ball_berry_slope * s.relative_humidity / (s.cs + 1e-9) + g0);
    return host_fmax(0.3 * s.cs, s.cs - 1.6 * a * k / gs);
}

float ball_berry_ci_residual(ScopeLeafRates s, float x) { return ball_berry_next_ci(s, x) - x; }

bool finite_positive(float v) { return is_finite(v) && v > 0.0; }

bool scope_input_valid(LeafPhotosynthesisInput leaf) {
    return is_finite(leaf.apar) && leaf.apar >= 0.0 && finite_positive(leaf.temperature) && finite_positive(leaf.co2) &&
           finite_positive(leaf.pressure) && finite_positive(leaf.oxygen) && finite_positive(leaf.vapor_pressure) &&
           finite_positive(leaf.vcmax25) && is_finite(leaf.rd25) && leaf.rd25 >= 0.0 &&
           finite_positive(leaf.ball_berry_slope) && finite_positive(leaf.ball_berry_intercept) &&
           finite_positive(leaf.tolerance) && leaf.max_iterations >= 1 && leaf.max_iterations <= 100;
}

LeafPhotosynthesisResult biochemistry_with_fluorescence(LeafPhotosynthesisInput leaf) {
    if (!scope_input_valid(leaf)) return failed_photosynthesis_result(0u);
    float t = leaf.temperature;
    float tc = t - kFreezingPoint;
    float rt = 1.0 - kReferenceTemperature / t;
    ScopeLeafRates s;
    s.ppm_to_bar = leaf.pressure * 1e-5 * 1e-6;
    s.cs = leaf.co2 * s.ppm_to_bar;
    float oxygen = leaf.oxygen * 0.001 * leaf.pressure * 1e-5;
    // Activation energies over R T0: 65330, 46390, 37830, 36380 and 79430.
    s.vcmax = leaf.vcmax25 * exp(26.355291 * rt) * high_temperature_factor(t, 485.0, 149250.0);
    s.rd = leaf.rd25 * exp(18.714556 * rt) * high_temperature_factor(t, 490.0, 150650.0);
    s.gamma_star = 0.5 * oxygen / 2444.0 * exp(15.261299 * rt);
    float ko = 0.279 * exp(14.676343 * rt);
    float kc = 4.05e-4 * exp(32.043484 * rt);
    s.km = kc * (1.0 + oxygen / ko);
    // Its own saturation formula, apart from the energy balance's.
    s.relative_humidity = host_fmin(1.0, leaf.vapor_pressure / (610.7 * pow(10.0, 7.5 * tc / (tc + 237.3))));
    s.kd = host_fmax(0.8738, 0.0301 * tc + 0.0773);
    s.po0 = 4.0 / (s.kd + 0.05 + 4.0);
    s.je = 0.5 * s.po0 * leaf.apar;
    s.ball_berry_slope = leaf.ball_berry_slope;
    s.ball_berry_intercept = leaf.ball_berry_intercept;

    // Bracket the root between Cs and the first Ball-Berry update, or else
    // between 0.3 Cs and a Ci that no assimilation can reach.
    float k = s.ppm_to_bar;
    float first = ball_berry_next_ci(s, s.cs);
    float lo = host_fmin(s.cs, first);
    float hi = host_fmax(s.cs, first);
    float r_lo = ball_berry_ci_residual(s, lo);
    float r_hi = ball_berry_ci_residual(s, hi);
    if (r_lo * r_hi > 0.0) {
        lo = 0.3 * s.cs;
        hi = s.cs + (abs(s.rd) + s.vcmax + s.je + 1.0) * 1.6 * k / s.ball_berry_intercept;
        r_lo = ball_berry_ci_residual(s, lo);
        r_hi = ball_berry_ci_residual(s, hi);
    }
    if (!is_finite(r_lo) || !is_finite(r_hi) || r_lo * r_hi > 0.0) return failed_photosynthesis_result(0u);

    const float kResidualTolerance = 1e-7;  // bar
    float x = abs(r_hi) < abs(r_lo) ? hi : lo;
    float residual = abs(r_hi) < abs(r_lo) ? r_hi : r_lo;
    int iterations = 0;
    while (!(abs(residual) <= kResidualTolerance)) {
        if (iterations >= leaf.max_iterations) return failed_photosynthesis_result(uint(iterations));
        // Regula falsi, kept off the ends of the bracket; bisection otherwise.
        x = 0.5 * (lo + hi);
        if (abs(r_hi - r_lo) > 1e-20) {
            float p = hi - (hi - lo) * r_hi / (r_hi - r_lo);
            float margin = 0.1 * (hi - lo);
            if (lo + margin < p && p < hi - margin) x = p;
        }
        residual = ball_berry_ci_residual(s, x);
        ++iterations;
        if (!is_finite(residual)) return failed_photosynthesis_result(uint(iterations));
        if ((residual > 0.0) == (r_lo > 0.0)) {
            lo = x;
            r_lo = residual;
        } else {
            hi = x;
            r_hi = residual;
        }
    }

    ColimitedAssimilation c = colimited_assimilation(s, x);
    LeafPhotosynthesisResult r;
    r.an = c.a;
    r.gs = abs(s.cs - x) > 1e-20 ? host_fmax(0.0, c.a * 1.6 * k / (s.cs - x)) : s.ball_berry_intercept;
    r.ci = x / k;
    float ja = abs(c.e) > 1e-20 ? c.ag / c.e : 0.0;
    float ps = s.je > 0.0 ? ja * s.po0 / s.je : s.po0;
    if (!is_finite(ps)) ps = s.po0;
    float quenched = pow(host_fmax(0.0, 1.0 - ps / s.po0), 2.83);
    float kn = 2.7627199 * quenched / (quenched + 0.114);
    float kd = s.kd;
    r.fo0 = 0.05 / (kd + 4.05);
    r.fm0 = 0.05 / (kd + 0.05);
    r.fo = 0.05 / (kd + 4.05 + kn);
    r.fm = 0.05 / (kn + kd + 0.05);
    float fs = (1.0 - ps) * r.fm;
    r.qq = 1.0 - (fs - r.fo) / (r.fm - r.fo);
    r.qe = 1.0 - (r.fm - r.fo) / (r.fm0 - r.fo0);
    r.npq = kn / (kd + 0.05);
    r.kn_share = kn / (kn + 4.0 + 0.05 + kd);
    r.phi_f = leaf.quantum_yield > 0.0 ? fs : 0.0;
    r.fluorescence = r.phi_f * leaf.apar;
    r.ci_residual = residual;
    r.iterations = uint(iterations);
    r.converged = 1u;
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
LeafPhotosynthesisResult leaf_photosynthesis(LeafPhotosynthesisInput leaf) {
    return leaf.formulation != 0u ? farquhar_photosynthesis(leaf) : biochemistry_with_fluorescence(leaf);
}

#endif
