/*
 * Pins down two leaf photosynthesis solvers, farquhar_photosynthesis and
 * biochemistry_with_fluorescence, and the leaf_photosynthesis dispatcher that picks between them
 * by the formulation code. The Farquhar cases set the stomata through the intercept, so that the
 * expected rate has a closed form or a supply equation to meet. The Scope cases start from one lit
 * leaf, change a few fields and hold the returned Ci against a separate residual in double.
 * Failure differs between the two: Scope fills its float results with NaN, while Farquhar without
 * iterations returns its start values.
 */
#include "physiology/device/leaf_photosynthesis.h"

#include "tests/support/leaf_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using orvik::physiology::biochemistry_with_fluorescence;
using orvik::physiology::farquhar_photosynthesis;
using orvik::physiology::leaf_photosynthesis;
using orvik::physiology::LeafPhotosynthesisInput;
using orvik::physiology::LeafPhotosynthesisResult;

// At the reference temperature with wide-open stomata, so that Ci reaches Ca.
LeafPhotosynthesisInput open_farquhar_leaf(float vcmax25, float jmax25, float apar) {
    LeafPhotosynthesisInput in;
    in.apar = apar;
    in.temperature = 298.15f;
    in.co2 = 400.0f;
    in.relative_humidity = 0.6f;
    in.vcmax25 = vcmax25;
    in.jmax25 = jmax25;
    in.rd25 = 1.0f;
    // Slope 0 leaves the intercept as the whole conductance, whatever the uptake. At 1e5 an uptake
    // of 15 lowers Ci below Ca by 1.6 * 15 / 1e5 = 2.4e-4, well inside the 1e-3 allowed on ci.
    in.ball_berry_slope = 0.0f;
    in.ball_berry_intercept = 1e5f;
    in.max_iterations = 50;
    in.tolerance = 1e-4f;
    in.formulation = 1;
    return in;
}

// The lit Scope leaf at the reference temperature.
LeafPhotosynthesisInput lit_scope_leaf() {
    LeafPhotosynthesisInput in = orvik::test::lit_leaf(0);
    in.temperature = 298.15f;
    in.relative_humidity = 0.0f;  // not read
    in.max_iterations = 100;
    return in;
}

// True when each listed float is NaN; a single finite or infinite value makes it false. The
// integer fields converged and iterations cannot hold NaN, so the tests compare them apart. A
// float field added to the result is covered once it is added to this list.
bool all_nan(const LeafPhotosynthesisResult& r) {
    for (const float v : {r.an,
                          r.gs,
                          r.ci,
                          r.phi_f,
                          r.gross_assimilation,
                          r.carboxylation_rate,
                          r.electron_limited_rate,
                          r.export_limited_rate,
                          r.vcmax,
                          r.rd,
                          r.potential_electron_transport,
                          r.actual_electron_transport,
                          r.photochemical_yield,
                          r.kn,
                          r.npq,
                          r.qe,
                          r.qq,
                          r.fo,
                          r.fm,
                          r.fo0,
                          r.fm0,
                          r.kn_share,
                          r.fluorescence,
                          r.ci_residual}) {
        if (!std::isnan(v)) return false;
    }
    return true;
}

// Closed forms at Ci = Ca = 400 and 25 degC, where every temperature
// response is 1: Gamma* = 42.7, Km = 404.9 (1 + 209 / 278.4).
TEST(FarquharPhotosynthesis, OpenStomataReachTheLimitingRate) {
    const double gamma = 42.7, ca = 400.0, km = 404.9 * (1.0 + 209.0 / 278.4);
    const struct {
        const char* name;
        LeafPhotosynthesisInput in;
        double an;
    } cases[] = {
        // J = 88.799 from I = 300 and Jmax = 100 at curvature 0.7.
        {"light-limited", open_farquhar_leaf(1000.0f, 100.0f, 1000.0f),
         88.799 / 4.0 * (ca - gamma) / (ca + 2.0 * gamma) - 1.0},
        {"Rubisco-limited", open_farquhar_leaf(50.0f, 1000.0f, 2000.0f), 50.0 * (ca - gamma) / (ca + km) - 1.0},
    };
    // The literals here and after the loop are a second record of the closed forms, so a mistyped
    // constant above cannot shift the expectation unnoticed. For the light-limited row, 22.2 *
    // 357.3 / 485.4 - 1 = 15.3412; its Rubisco rate, 1000 * 357.3 / 1108.87 = 322, is too high to
    // limit.
    EXPECT_NEAR(km, 708.87, 1e-2);
    for (const auto& c : cases) {
        const LeafPhotosynthesisResult r = farquhar_photosynthesis(c.in);
        EXPECT_NEAR(r.an, c.an, 1e-4 * c.an) << c.name;
        EXPECT_EQ(r.gs, 1e5f) << c.name;
        EXPECT_NEAR(r.ci, 400.0f, 1e-3f) << c.name;
        EXPECT_EQ(r.converged, 1) << c.name;
        EXPECT_EQ(r.phi_f, 0.0f) << c.name;
    }
    EXPECT_NEAR(cases[0].an, 15.3412, 1e-4);
    EXPECT_NEAR(cases[1].an, 15.1111, 1e-4);
}

// The yield scales linearly with quantum_yield relative to 0.03, and tends to 0.01 times that
// ratio in the dark: 0.06 / 0.03 * 0.01 = 0.02.
TEST(FarquharPhotosynthesis, FluorescenceYield) {
    const struct {
        const char* name;
        float apar;
        float quantum_yield;
        double phi_f;
    } cases[] = {
        // w = 425, X = 300 above the capacity 125, B = 4 An / w.
        {"light-saturated", 1000.0f, 0.03f, 0.015956},
        {"twice the scale", 1000.0f, 0.06f, 2.0 * 0.015956},
        {"dark", 1e-6f, 0.06f, 0.06 / 0.03 * 0.01},
        {"switched off", 1000.0f, 0.0f, 0.0},
    };
    for (const auto& c : cases) {
        LeafPhotosynthesisInput in = open_farquhar_leaf(1000.0f, 100.0f, c.apar);
        in.quantum_yield = c.quantum_yield;
        // The absolute 1e-9 gives the switched-off row some room; its relative tolerance would be
        // 0.
        EXPECT_NEAR(farquhar_photosynthesis(in).phi_f, c.phi_f, 1e-4 * c.phi_f + 1e-9) << c.name;
    }
}

// With no iterations the start state comes back instead of NaN: An is minus the respiration of 1,
// the conductance is the intercept, and Ci is 0.7 * 400 = 280.
TEST(FarquharPhotosynthesis, StartValuesWithoutIterationsAndClosedStomata) {
    LeafPhotosynthesisInput in = open_farquhar_leaf(60.0f, 120.0f, 800.0f);
    in.max_iterations = 0;
    const LeafPhotosynthesisResult start = farquhar_photosynthesis(in);
    EXPECT_FLOAT_EQ(start.an, -1.0f);
    EXPECT_EQ(start.gs, 1e5f);
    EXPECT_FLOAT_EQ(start.ci, 280.0f);
    EXPECT_EQ(start.converged, 0);

    // Without a minimum conductance the leaf still converges, with Ci below Ca.
    in.max_iterations = 100;
    in.ball_berry_intercept = 0.0f;
    in.ball_berry_slope = 9.0f;
    const LeafPhotosynthesisResult closed = farquhar_photosynthesis(in);
    EXPECT_EQ(closed.converged, 1);
    EXPECT_GT(closed.an, 0.0f);
    EXPECT_GT(closed.ci, 10.0f);
    EXPECT_LT(closed.ci, 400.0f);
    // The Farquhar solver reports 0 here even after converging, so this field cannot tell whether
    // or how long it iterated; converged can.
    EXPECT_EQ(closed.iterations, 0);
    EXPECT_EQ(closed.gross_assimilation, 0.0f);
}

// As the minimum conductance falls to 0 (slope 0), the uptake the stomata
// supply, g0 (Ca - Ci) / 1.6, meets the demand and falls to 0 with it; a
// leaf without conductance takes nothing up, at the compensation point.
TEST(FarquharPhotosynthesis, SupplyMeetsDemandDownToClosedStomata) {
    // The conductances must run from large to small, because each uptake has to be strictly below
    // the one before. The large start value lets the first row pass.
    float previous = 1e30f;
    for (const float g0 : {0.05f, 0.005f, 5e-4f, 5e-5f, 0.0f}) {
        LeafPhotosynthesisInput in = open_farquhar_leaf(60.0f, 120.0f, 1500.0f);
        in.ball_berry_intercept = g0;
        const LeafPhotosynthesisResult r = farquhar_photosynthesis(in);
        EXPECT_EQ(r.converged, 1) << g0;
        // Supply caps the uptake: at g0 = 5e-4 it cannot exceed 5e-4 * 400 / 1.6 = 0.125, however
        // strong the demand.
        EXPECT_NEAR(r.an, g0 * (400.0f - r.ci) / 1.6f, 1e-4f) << g0;
        EXPECT_GE(r.an, 0.0f) << g0;
        EXPECT_LT(r.an, previous) << g0;
        EXPECT_EQ(r.gs, g0);
        previous = r.an;
    }
    EXPECT_EQ(previous, 0.0f);
}

// Closed stomata take nothing up whatever the CO2 around them: the supply of
// no conductance stays at the floor however large Ca is.
TEST(FarquharPhotosynthesis, ClosedStomataTakeNothingUpAtAnyCo2) {
    // The last value is close to the float maximum of about 3.4e38, so even doubling it gives
    // infinity, and 0 times infinity is NaN. The exact zeros below rule out such a product
    // reaching the result.
    for (const float co2 : {400.0f, 1e6f, 1e22f, 3e38f}) {
        LeafPhotosynthesisInput in = open_farquhar_leaf(60.0f, 120.0f, 1500.0f);
        in.ball_berry_intercept = 0.0f;
        in.co2 = co2;
        const LeafPhotosynthesisResult r = farquhar_photosynthesis(in);
        EXPECT_EQ(r.converged, 1) << co2;
        EXPECT_EQ(r.an, 0.0f) << co2;
        EXPECT_EQ(r.gs, 0.0f) << co2;
    }
}

// The Ci equation of the Scope formulation in double, in bar.
double scope_ci_residual(const LeafPhotosynthesisInput& in, double ci_bar) {
    // The factor rt is 0 at 298.15 K, which turns each exponential in it into 1 and leaves the 25
    // degC values.
    const double t = in.temperature, tc = t - 273.15, rt = 1.0 - 298.15 / t;
    // High-temperature decline, normalised to 1 at 298.15 K since 298.15 * 8.314 = 2478.819. The
    // denominator grows as the leaf heats up and pulls the capacity down.
    const auto high = [t](double ds, double hd) {
        return (1.0 + std::exp((ds * 298.15 - hd) / 2478.819)) / (1.0 + std::exp((t * ds - hd) / (t * 8.314)));
    };
    // Mole fractions become partial pressures in bar: a CO2 of 400 at 100000 Pa gives 400 * 1e-6 =
    // 4e-4 bar. Oxygen is per thousand instead of per million, hence its separate factor.
    const double k = in.pressure * 1e-11, cs = in.co2 * k, o = in.oxygen * 1e-3 * in.pressure * 1e-5;
    const double vcmax = in.vcmax25 * std::exp(65330.0 / 2478.819 * rt) * high(485.0, 149250.0);
    const double rd = in.rd25 * std::exp(46390.0 / 2478.819 * rt) * high(490.0, 150650.0);
    const double gamma = 0.5 * o / 2444.0 * std::exp(37830.0 / 2478.819 * rt);
    const double km =
        4.05e-4 * std::exp(79430.0 / 2478.819 * rt) * (1.0 + o / (0.279 * std::exp(36380.0 / 2478.819 * rt)));
    // Humidity comes from the vapour pressure and the saturation pressure at leaf temperature,
    // capped at 1, which is why lit_scope_leaf can zero relative_humidity.
    const double rh = std::fmin(1.0, in.vapor_pressure / (610.7 * std::pow(10.0, 7.5 * tc / (tc + 237.3))));
    // The floor holds up to about 26.5 degC: at 25 degC the line gives 0.8298, so 0.8738 is used.
    const double kd = std::fmax(0.8738, 0.0301 * tc + 0.0773);
    const double je = 0.5 * 4.0 / (kd + 4.05) * in.apar;
    const double e = (ci_bar - gamma) * 0.2 / (ci_bar + 2.0 * gamma);
    const double vc = vcmax * (ci_bar - gamma) / (ci_bar + km), ve = je * e;
    // Smaller root of 0.8 v^2 - b v + vc ve = 0, a smooth minimum of the two rates. For vc = ve =
    // 10 it gives (20 - 8.94) / 1.6 = 6.91, below either one. The next step blends in vs the same
    // way with curvature 0.98.
    const double b = vc + ve, v = (b - std::sqrt(std::fmax(0.0, b * b - 3.2 * vc * ve))) / 1.6;
    const double vs = 0.5 * vcmax, s = v + vs;
    const double a = (s - std::sqrt(std::fmax(0.0, s * s - 3.92 * v * vs))) / 1.96 - rd;
    const double g0 = in.ball_berry_intercept;
    // A respiring leaf has negative a, which would push the conductance under the intercept; the
    // maximum holds it there. The 1e-9 keeps the division finite at zero CO2.
    const double gs = std::fmax(g0, a * k * in.ball_berry_slope * rh / (cs + 1e-9) + g0);
    // Zero where the Ci implied by the conductance equals the Ci put in. The implied value is held
    // at 0.3 cs or above, so a strong uptake cannot drive it negative.
    return std::fmax(0.3 * cs, cs - 1.6 * a * k / gs) - ci_bar;
}

TEST(ScopePhotosynthesis, LitLeafSolvesItsCiEquation) {
    const LeafPhotosynthesisInput in = lit_scope_leaf();
    const LeafPhotosynthesisResult r = biochemistry_with_fluorescence(in);
    ASSERT_EQ(r.converged, 1);
    EXPECT_GE(r.iterations, 1);
    EXPECT_LE(r.iterations, 10);
    EXPECT_NEAR(r.an, 10.71f, 1e-3f * 10.71f);
    EXPECT_NEAR(r.ci, 246.3f, 1e-3f * 246.3f);
    // The solver reports ci as a mole fraction, so it is converted to bar first. A residual of
    // 1e-7 bar is about 0.1 ppm at normal pressure. Checking against the separate equation as well
    // as ci_residual catches a solver that agrees only with itself.
    EXPECT_LE(std::fabs(scope_ci_residual(in, double{r.ci} * in.pressure * 1e-11)), 1e-7);
    EXPECT_LE(std::fabs(r.ci_residual), 1e-7f);
    EXPECT_FLOAT_EQ(r.an, r.gross_assimilation - r.rd);
    EXPECT_FLOAT_EQ(r.fluorescence, r.phi_f * in.apar);
    // Light-limited at this Ci: less actual than potential electron transport.
    EXPECT_GT(r.photochemical_yield, 0.0f);
    EXPECT_LT(r.actual_electron_transport, r.potential_electron_transport);
    EXPECT_GT(r.fm, r.fo);
}

// Each row spoils one field of a leaf that otherwise converges, so a failure has one cause.
// Refused input reports 0 iterations, unlike a solve that ran out.
TEST(ScopePhotosynthesis, InvalidInputGivesTheFailedResult) {
    const struct {
        const char* name;
        void (*change)(LeafPhotosynthesisInput&);
    } cases[] = {
        {"max_iterations 101", [](LeafPhotosynthesisInput& in) { in.max_iterations = 101; }},
        {"max_iterations 0", [](LeafPhotosynthesisInput& in) { in.max_iterations = 0; }},
        {"intercept 0", [](LeafPhotosynthesisInput& in) { in.ball_berry_intercept = 0.0f; }},
        {"slope 0", [](LeafPhotosynthesisInput& in) { in.ball_berry_slope = 0.0f; }},
        {"negative apar", [](LeafPhotosynthesisInput& in) { in.apar = -1.0f; }},
        {"NaN temperature", [](LeafPhotosynthesisInput& in) { in.temperature = std::nanf(""); }},
        {"tolerance 0", [](LeafPhotosynthesisInput& in) { in.tolerance = 0.0f; }},
        {"vcmax25 0", [](LeafPhotosynthesisInput& in) { in.vcmax25 = 0.0f; }},
        {"negative rd25", [](LeafPhotosynthesisInput& in) { in.rd25 = -0.1f; }},
        {"oxygen 0", [](LeafPhotosynthesisInput& in) { in.oxygen = 0.0f; }},
        {"infinite pressure", [](LeafPhotosynthesisInput& in) { in.pressure = INFINITY; }},
    };
    for (const auto& c : cases) {
        LeafPhotosynthesisInput in = lit_scope_leaf();
        c.change(in);
        const LeafPhotosynthesisResult r = biochemistry_with_fluorescence(in);
        EXPECT_TRUE(all_nan(r)) << c.name;
        EXPECT_EQ(r.converged, 0) << c.name;
        EXPECT_EQ(r.iterations, 0) << c.name;
    }
    // The limits themselves are accepted, and Farquhar accepts intercept 0.
    LeafPhotosynthesisInput in = lit_scope_leaf();
    in.max_iterations = 100;
    EXPECT_EQ(biochemistry_with_fluorescence(in).converged, 1);
    // Scope refuses this intercept, so convergence below also shows that the code 1 reached the
    // other solver.
    in.ball_berry_intercept = 0.0f;
    in.jmax25 = 120.0f;
    in.relative_humidity = 0.6f;
    in.formulation = 1;
    EXPECT_EQ(leaf_photosynthesis(in).converged, 1);
}

TEST(ScopePhotosynthesis, RunningOutOfIterationsFails) {
    LeafPhotosynthesisInput in = lit_scope_leaf();
    const int needed = biochemistry_with_fluorescence(in).iterations;
    // At least 2 are needed so that the reduced limit is still 1 or more; a limit of 0 would be
    // refused as invalid input and test something else.
    ASSERT_GE(needed, 2);
    in.max_iterations = needed - 1;
    const LeafPhotosynthesisResult r = biochemistry_with_fluorescence(in);
    EXPECT_TRUE(all_nan(r));
    EXPECT_EQ(r.converged, 0);
    EXPECT_EQ(r.iterations, needed - 1);
}

TEST(ScopePhotosynthesis, FluorescenceInTheDarkAndItsSwitch) {
    LeafPhotosynthesisInput dark = lit_scope_leaf();
    dark.apar = 0.0f;
    const LeafPhotosynthesisResult r = biochemistry_with_fluorescence(dark);
    ASSERT_EQ(r.converged, 1);
    // No electron transport: photochemistry at its dark-adapted yield and no
    // non-photochemical quenching; Kd = 0.8738 at 25 degC.
    const float po0 = 4.0f / (0.8738f + 4.05f);
    EXPECT_EQ(r.potential_electron_transport, 0.0f);
    EXPECT_FLOAT_EQ(r.photochemical_yield, po0);
    EXPECT_EQ(r.kn, 0.0f);
    EXPECT_FLOAT_EQ(r.phi_f, (1.0f - po0) * r.fm0);
    EXPECT_FLOAT_EQ(r.fm0, 0.05f / (0.8738f + 0.05f));
    EXPECT_LT(r.an, 0.0f);  // respiration only

    LeafPhotosynthesisInput lit = lit_scope_leaf();
    const float phi_f = biochemistry_with_fluorescence(lit).phi_f;
    EXPECT_GT(phi_f, 0.0f);
    // For Scope quantum_yield acts as a switch and not as a scale: 0.9 must reproduce phi_f
    // exactly, and 0 clears the yield and the emission while fm is still computed.
    lit.quantum_yield = 0.9f;
    EXPECT_EQ(biochemistry_with_fluorescence(lit).phi_f, phi_f);
    lit.quantum_yield = 0.0f;
    const LeafPhotosynthesisResult off = biochemistry_with_fluorescence(lit);
    EXPECT_EQ(off.phi_f, 0.0f);
    EXPECT_EQ(off.fluorescence, 0.0f);
    EXPECT_GT(off.fm, 0.0f);
}

// Code 0 goes to Scope. The others include 255, the largest value the field holds, and must match
// a direct Farquhar call bit for bit. The vcmax field separates the solvers: Scope fills it,
// Farquhar leaves it 0.
TEST(LeafPhotosynthesis, AnyNonZeroCodeSelectsFarquhar) {
    LeafPhotosynthesisInput in = lit_scope_leaf();
    in.jmax25 = 120.0f;
    in.relative_humidity = 0.6f;
    const LeafPhotosynthesisResult scope = leaf_photosynthesis(in);
    EXPECT_EQ(scope.iterations, biochemistry_with_fluorescence(in).iterations);
    EXPECT_GT(scope.vcmax, 0.0f);
    for (const std::uint8_t code : {1, 2, 255}) {
        in.formulation = code;
        const LeafPhotosynthesisResult a = leaf_photosynthesis(in);
        const LeafPhotosynthesisResult b = farquhar_photosynthesis(in);
        EXPECT_EQ(a.an, b.an) << int{code};
        EXPECT_EQ(a.gs, b.gs) << int{code};
        EXPECT_EQ(a.ci, b.ci) << int{code};
        EXPECT_EQ(a.vcmax, 0.0f) << int{code};
    }
}

}  // namespace
