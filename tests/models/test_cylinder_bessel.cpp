/*
 * Checks the single-precision Bessel tables for real and complex arguments against high-precision
 * reference values and against identities that need no reference. A table is built for one
 * argument and indexed by order, so each reference row builds its own table and reads a single
 * entry. The other tests pin the start orders, the limit near zero, and the agreement of the real,
 * complex and two-order variants.
 */
#include "models/cylinder_bessel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace orvik::surface;

// Single-precision recurrences: a relative 1e-5 allows a few hundred float
// roundings (float epsilon 6e-8) along the recurrence and normalisation.
constexpr double rel_tol = 1e-5;

// The tolerance scales with |want|, so a reference of 0 would demand an exact match. For J_20(10)
// = 1.15e-5 it is 1.15e-10; a fixed tolerance suited to values near 1 would hide an error there.
void expect_rel(double got, double want, double rel, const char* what) {
    EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

// Reference values from an arbitrary-precision evaluation (30 digits).
struct RealCase {
    char kind;  // 'J' or 'Y'
    int order;
    float x;
    double value;
    // The float series loses about two digits to cancellation just below 8
    // (largest term ~ 4^8 / (4!)^2 ~ 110), hence 1e-4 there.
    double rel = rel_tol;
};

const RealCase real_cases[] = {
    {'J', 0, 1.0f, 0.7651976866},
    {'J', 1, 1.0f, 0.4400505857},
    {'J', 0, 10.0f, -0.2459357645},
    {'J', 5, 10.0f, -0.2340615282},
    {'J', 20, 10.0f, 1.151336925e-5},
    {'J', 0, 0.5f, 0.9384698072},
    {'J', 5, 0.5f, 8.053627241e-6},
    {'J', 0, 45.75f, 0.06574770673},
    {'J', 10, 45.75f, 0.05785381045},
    {'J', 31, 45.75f, 0.07962376317},
    {'Y', 0, 1.0f, 0.0882569642},
    {'Y', 1, 1.0f, -0.7812128213},
    {'Y', 0, 5.0f, -0.3085176252},
    {'Y', 1, 5.0f, 0.1478631434},
    {'Y', 5, 5.0f, -0.4536948225},
    {'Y', 10, 5.0f, -25.1291101},
    {'Y', 0, 0.3f, -0.8072735778},
    {'Y', 1, 0.3f, -2.293105138},
    // Either side of the switch from the series to the asymptotic form.
    {'Y', 0, 7.9921875f, 0.2222792277, 1e-4},
    {'Y', 1, 7.9921875f, -0.1599572392, 1e-4},
    {'Y', 0, 8.0f, 0.2235214894},
    {'Y', 1, 8.0f, -0.1580604617},
    {'Y', 0, 20.0f, 0.06264059681},
    {'Y', 1, 20.0f, -0.1655116144},
};

TEST(CylinderBessel, RealTablesMatchReferenceValues) {
    for (const RealCase& c : real_cases) {
        const BesselTable t = c.kind == 'J' ? bessel_j_real(c.x) : bessel_y_real(c.x);
        const std::string what = std::string(1, c.kind) + std::to_string(c.order) + "(" + std::to_string(c.x) + ")";
        expect_rel(t.v[c.order], c.value, c.rel, what.c_str());
    }
}

TEST(CylinderBessel, Y01AgreesWithTheTable) {
    const BesselY01 y = bessel_y01(3.0f);
    const BesselTable t = bessel_y_real(3.0f);
    // Exact equality: the two-order function must return the very floats the table holds, so
    // callers can switch between them without changing a result.
    EXPECT_EQ(y.y0, t.v[0]);
    EXPECT_EQ(y.y1, t.v[1]);
}

TEST(CylinderBessel, WronskianHoldsAtFive) {
    // J_{n+1} Y_n - J_n Y_{n+1} = 2 / (pi x); 1e-4 relative covers the float
    // growth of Y_n up to order 11 (|Y_11(5)| ~ 90).
    const float x = 5.0f;
    const BesselTable j = bessel_j_real(x);
    const BesselTable y = bessel_y_real(x);
    // At x = 5 this is 2 / (5 pi) = 0.1273 for each n, so one constant checks all neighbouring
    // pairs of orders up to 11.
    const double want = 2.0 / (M_PI * x);
    for (int n = 0; n <= 10; ++n) {
        const double w = double(j.v[n + 1]) * y.v[n] - double(j.v[n]) * y.v[n + 1];
        EXPECT_NEAR(w, want, 1e-4 * want) << "n = " << n;
    }
}

// The rows fit the whole part of the magnitude plus 20, held between 51 and 80: 45.7 gives 65,
// while 0.5 is raised to 51. Infinity and NaN must also end at the upper bound.
TEST(CylinderBessel, StartOrders) {
    const struct {
        float magnitude;
        int order;
    } cases[] = {{0.0f, 51},  {0.5f, 51},  {31.9f, 51}, {32.0f, 52},    {45.7f, 65},
                 {59.9f, 79}, {60.0f, 80}, {1e9f, 80},  {INFINITY, 80}, {NAN, 80}};
    for (const auto& c : cases) EXPECT_EQ(bessel_start_order(c.magnitude), c.order) << c.magnitude;
}

// J_0(0) is 1 and the higher orders are 0. The recurrence J_{n-1} = (2n / x) J_n - J_{n+1} divides
// by x, so 0 cannot go through it, and tiny arguments of either sign must give the same exact
// limit.
TEST(CylinderBessel, TinyArgumentsGiveTheLimit) {
    for (float x : {0.0f, 1e-13f, -1e-13f}) {
        const BesselTable t = bessel_j_real(x);
        EXPECT_EQ(t.v[0], 1.0f);
        for (int n = 1; n < bessel_table_size; ++n) EXPECT_EQ(t.v[n], 0.0f) << n;
    }
    const ComplexBesselTable c = bessel_j_complex({1e-13f, -1e-13f});
    EXPECT_EQ(c.v[0].re, 1.0f);
    EXPECT_EQ(c.v[0].im, 0.0f);
    for (int n = 1; n < bessel_table_size; ++n) EXPECT_EQ(norm2(c.v[n]), 0.0f) << n;
}

struct ComplexCase {
    int order;
    ComplexF z;
    double re, im;
};

// The large argument is typical of a trunk's inside argument k r sqrt(eps).
const ComplexCase complex_cases[] = {
    {0, {1.0f, 1.0f}, 0.9376084768, -0.4965299476},          {1, {1.0f, 1.0f}, 0.6141603349, 0.3650280288},
    {3, {2.0f, -0.5f}, 0.1184083519, -0.08164044938},        {0, {23.75f, 4.25f}, -2.802177433, 4.961430213},
    {1, {23.75f, 4.25f}, -5.003471216, -2.689508596},        {10, {23.75f, 4.25f}, -4.07069596, -0.01021309504},
    {30, {23.75f, 4.25f}, -0.009304374042, -0.002254289125},
};

TEST(CylinderBessel, ComplexTableMatchesReferenceValues) {
    for (const ComplexCase& c : complex_cases) {
        const ComplexBesselTable t = bessel_j_complex(c.z);
        // The modulus sets the tolerance for both parts. At order 10 the imaginary part is only
        // -0.0102 beside a modulus of 4.07, so a tolerance relative to that part alone would be
        // about 400 times tighter.
        const double mag = std::hypot(c.re, c.im);
        EXPECT_NEAR(t.v[c.order].re, c.re, rel_tol * mag) << c.order << " at " << c.z.re << "+" << c.z.im << "i";
        EXPECT_NEAR(t.v[c.order].im, c.im, rel_tol * mag) << c.order << " at " << c.z.re << "+" << c.z.im << "i";
    }
    const ComplexF j0 = bessel_j0_complex_series({1.0f, 1.0f});
    // 1e-7 is less than two float steps at 0.94, far tighter than the table's tolerance.
    EXPECT_NEAR(j0.re, 0.9376084768, 1e-7);
    EXPECT_NEAR(j0.im, -0.4965299476, 1e-7);
}

TEST(CylinderBessel, ComplexTableOfARealArgumentIsTheRealTable) {
    for (float x : {0.7f, 5.0f, 23.5f}) {
        const BesselTable r = bessel_j_real(x);
        const ComplexBesselTable c = bessel_j_complex({x, 0.0f});
        for (int n = 0; n < 20; ++n) {
            // The 1e-12 floor takes over where J_n(0.7) shrinks towards 0 at high orders and the
            // relative term leaves almost no room.
            EXPECT_NEAR(c.v[n].re, r.v[n], 1e-5 * std::fabs(r.v[n]) + 1e-12) << n << " at " << x;
            EXPECT_EQ(c.v[n].im, 0.0f);
        }
    }
}

}  // namespace
