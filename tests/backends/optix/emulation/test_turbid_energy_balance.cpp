// The resident Turbid energy balance on the emulated device: its four
// kernels against closed forms, their refusals and error form, the host
// tables the thermal transport reads, and the order of the loop.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/turbid/turbid_energy_balance.h"
#include "backends/optix/turbid/turbid_energy_balance_kernels.h"
#include "physiology/device/leaf_energy_balance.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"

namespace {

namespace backend = orvik::backend;
namespace emu = orvik::emulation;
using namespace orvik::turbid;
using orvik::optix::OwnedDeviceBuffer;
using orvik::optix::TurbidEnergyBalanceLoop;
using orvik::optix::TurbidEnergyBalanceTest;
using orvik::test::from_device;
using orvik::test::on_device;
using orvik::test::outcome;
using orvik::test::RadiationDomain;

using EmulatedEnergyBalance = orvik::test::EmulatedDeviceTest;

// The Stefan-Boltzmann constant in W m-2 K-4, held as a double so that the closed forms are
// rounded to float once, at the comparison.
constexpr double kSigma = 5.670374419e-8;
constexpr float kAir = 290.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A state array holds 32 planes of n samples laid end to end, so plane p of sample s is at p * n +
// s.
constexpr std::uint32_t kPlanes = 32;

// The defaults describe an active black leaf that emits from both faces and stands at instance 0.
// The tests vary only what they pass. The sensible derivative of 10 must match the
// sensible_coefficient the isothermal test gives to the host function, or its flux comparison
// fails.
TurbidEnergyBalanceOwnerParameters owner(float emissivity = 1.0f, float sidedness = 2.0f, std::int32_t instance = 0,
                                         std::uint8_t active = 1) {
    TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = 0;
    o.transport_instance_id = instance;
    o.active = active;
    o.emissivity = emissivity;
    o.sidedness = sidedness;
    o.leaf_width = 0.05f;
    o.stomata_sides = 1.0f;
    o.sensible_derivative = 10.0f;
    return o;
}

// The radiance of a grey leaf whose share p is at the sunlit temperature and the rest at the
// shaded one. The fourth powers are mixed, not the temperatures. For a black leaf at 300 K it
// gives 5.67e-8 * 8.1e9 / pi, about 146.2.
double grey_radiance(double emissivity, double p, double sunlit, double shaded) {
    // The f32 1 / pi, widened, as the stage divides by it.
    return emissivity * kSigma * (p * std::pow(sunlit, 4) + (1 - p) * std::pow(shaded, 4)) *
           static_cast<double>(0.31830987334251404f);
}

TEST_F(EmulatedEnergyBalance, EnergySourceIsEachOwnersLeafAreaMeanEmissionAtItsInstance) {
    // Owners by samples [0,2) [2,4) [4,5) [5,6) [6,7) [7,8): instance 0;
    // instance 1, which owner 5 names again; none; one past the table; 3
    // without leaf area; 1.
    const std::vector<TurbidEnergyBalanceOwnerParameters> owners = {owner(1.0f, 2.0f, 0),  owner(0.9f, 2.0f, 1),
                                                                    owner(1.0f, 2.0f, -1), owner(1.0f, 2.0f, 4),
                                                                    owner(1.0f, 2.0f, 3),  owner(1.0f, 2.0f, 1)};
    // Owner k covers the samples from offsets[k] up to but not including offsets[k + 1], so six
    // owners need seven offsets and the last one equals the sample count.
    const std::vector<std::uint64_t> offsets = {0, 2, 4, 5, 6, 7, 8};
    const std::vector<float> sunlit = {300, 300, 310, 310, 300, 300, 300, 280};
    const std::vector<float> shaded = {300, 300, 290, 290, 300, 300, 300, 280};
    const std::vector<float> p_sun = {0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.0f};
    // Owner 0 has unequal weights of 1 and 3 over equal temperatures, so its mean stays at 146.2
    // while a plain weighted sum would be four times that. The zero weight at sample 6 leaves
    // owner 4 with no leaf area at all.
    const std::vector<float> weight = {1, 3, 2, 2, 1, 1, 0, 1};
    const OwnedDeviceBuffer d_sunlit = on_device(sunlit), d_shaded = on_device(shaded), d_p = on_device(p_sun),
                            d_weight = on_device(weight), d_offsets = on_device(offsets);
    // Four instances; a write past them would land in the fifth word.
    const OwnedDeviceBuffer source = on_device(std::vector<float>(5, -1.0f));
    // With a null instance list each owner writes to the transport_instance_id of its own record.
    // The 4 is the size of the instance table, one less than the buffer holds.
    backend::launch_reduce_energy_source(d_sunlit.get(), d_shaded.get(), d_p.get(), d_offsets.get(), d_weight.get(),
                                         owners.data(), 6, nullptr, 4, source.get());
    const std::vector<float> got = from_device<float>(source, 5);
    // sigma 300^4 / pi of a black leaf on either side.
    EXPECT_NEAR(got[0], 146.2, 0.05);
    EXPECT_FLOAT_EQ(got[0], static_cast<float>(grey_radiance(1.0, 0.5, 300, 300)));
    // Owners 1 and 5 both name instance 1 and the result is owner 5's alone, about 110.9: the
    // later owner replaces the earlier one and the two are not averaged. Its p_sun is 0, so only
    // the shaded temperature counts.
    EXPECT_FLOAT_EQ(got[1], static_cast<float>(grey_radiance(1.0, 0.0, 280, 280)));
    // No owner names instance 2, so the word keeps the -1 it was filled with; the reduction does
    // not clear the table first.
    EXPECT_EQ(got[2], -1.0f);
    // Owner 4 does reach instance 3, but with a weight sum of zero. Its mean is written as 0 and
    // not left as the quotient 0 / 0, which would put a NaN into the source table.
    EXPECT_EQ(got[3], 0.0f);
    // Owner 3 names instance 4 in a table of four, so it must be skipped; the fifth word shows
    // that nothing was written there.
    EXPECT_EQ(got[4], -1.0f);

    // Owner 1 alone on instance 1: the p_sun mix of both fourth powers.
    const std::vector<std::int32_t> alone = {0, 1, -1, -1, 3, 2};
    // A list that is given takes the place of the records' own instances. It moves owner 5 to
    // instance 2, so instance 1 now shows owner 1: 0.9 * sigma * (0.25 * 310^4 + 0.75 * 290^4) /
    // pi, about 123.7.
    backend::launch_reduce_energy_source(d_sunlit.get(), d_shaded.get(), d_p.get(), d_offsets.get(), d_weight.get(),
                                         owners.data(), 6, alone.data(), 4, source.get());
    EXPECT_FLOAT_EQ(from_device<float>(source, 2)[1], static_cast<float>(grey_radiance(0.9, 0.25, 310, 290)));
}

// The absorbed longwave is the emissivity times the incident flux. With 10 on top and 4 below, a
// one-sided leaf of emissivity 0.9 takes 0.9 * 10 = 9, and a two-sided one of 0.5 takes 0.5 * (10
// + 4) = 7.
TEST_F(EmulatedEnergyBalance, LongwaveCountsTheBottomFaceOnlyWhereTheLeafEmitsFromIt) {
    const std::vector<TurbidEnergyBalanceOwnerParameters> owners = {owner(0.9f, 1.0f), owner(0.5f, 2.0f),
                                                                    owner(1.0f, 1.5f)};
    const OwnedDeviceBuffer top = on_device(std::vector<float>{10, 10, 10}),
                            bottom = on_device(std::vector<float>{4, 4, 4}),
                            offsets = on_device(std::vector<std::uint64_t>{0, 1, 2, 3}),
                            longwave = on_device(std::vector<float>(3, 0.0f));
    backend::launch_combine_turbid_longwave(top.get(), bottom.get(), offsets.get(), owners.data(), 3, 3,
                                            longwave.get());
    const std::vector<float> got = from_device<float>(longwave, 3);
    EXPECT_FLOAT_EQ(got[0], 9.0f);
    EXPECT_FLOAT_EQ(got[1], 7.0f);
    // Sidedness switches the bottom face on and does not scale it: at 1.5 the whole 4 is added,
    // giving 14, where a factor of 0.5 on that face would give 12.
    EXPECT_FLOAT_EQ(got[2], 14.0f);
}

TEST_F(EmulatedEnergyBalance, StatusSeesOnlyActiveOwnersAndLetsANaNThrough) {
    // Owner 0 active over samples 0-1, owner 1 inactive over 2-3.
    const std::vector<TurbidEnergyBalanceOwnerParameters> owners = {owner(), owner(1.0f, 2.0f, 0, 0)};
    const OwnedDeviceBuffer offsets = on_device(std::vector<std::uint64_t>{0, 2, 4});
    const struct {
        const char* name;
        std::vector<float> change;
        // One convergence word per sample, with a bit for each of the two leaf sides. A sample
        // counts as settled only at 3, when both bits are set, so the 1 in the second case is
        // enough to turn the result false.
        std::vector<std::uint32_t> words;
        float max_change;
        bool all;
    } cases[] = {
        {"settled", {0.2f, 0.5f, 9.0f, kNaN}, {3, 3, 0, 1}, 0.5f, true},
        {"one side open", {0.2f, 0.5f, 0.0f, 0.0f}, {3, 1, 3, 3}, 0.5f, false},
        {"a NaN", {kNaN, 0.5f, 0.0f, 0.0f}, {3, 3, 3, 3}, kNaN, true},
    };
    // In the first case the inactive owner holds the largest change, a NaN and unsettled words,
    // yet the result is 0.5 and true. In the last case the NaN comes before a finite 0.5 and must
    // survive it, which a maximum built on plain comparisons may not manage.
    for (const auto& c : cases) {
        const OwnedDeviceBuffer change = on_device(c.change), words = on_device(c.words);
        const backend::EnergyBalanceStatus s =
            backend::launch_reduce_energy_status(change.get(), words.get(), owners.data(), offsets.get(), 4, 2);
        // A NaN is unequal to itself, so the expected NaN needs its own test and cannot go through
        // EXPECT_EQ.
        if (std::isnan(c.max_change)) {
            EXPECT_TRUE(std::isnan(s.max_change)) << c.name;
        } else {
            EXPECT_EQ(s.max_change, c.max_change) << c.name;
        }
        EXPECT_EQ(s.all_converged, c.all) << c.name;
    }
}

// A solve of n samples, all of owner records `owners` split by `offsets`,
// over a source state whose every plane p holds 1000 + p.
struct SolveBench {
    std::uint32_t n;
    std::vector<TurbidEnergyBalanceOwnerParameters> owners;
    // The request q holds bare addresses into these buffers, so they must stay alive, and must not
    // be replaced, for as long as q is used in a launch.
    OwnedDeviceBuffer source, offsets, longwave, sunlit, shaded, values, words, change;
    backend::DeviceEnergyBalanceRequest q;

    // The length of lw sets the sample count, so the last entry of o_offsets has to equal it. Both
    // sides of each leaf begin at the same temperature, start.
    SolveBench(std::vector<TurbidEnergyBalanceOwnerParameters> o, const std::vector<std::uint64_t>& o_offsets,
               const std::vector<float>& lw, float start)
        : n(static_cast<std::uint32_t>(lw.size())), owners(std::move(o)) {
        std::vector<float> planes(kPlanes * n);
        for (std::uint32_t p = 0; p < kPlanes; ++p) {
            // The value names its plane, so a test that finds 1006 in the result knows it was
            // copied from source plane 6.
            for (std::uint32_t s = 0; s < n; ++s) planes[p * n + s] = 1000.0f + static_cast<float>(p);
        }
        // No shortwave on either side.
        for (std::uint32_t s = 0; s < n; ++s) planes[3 * n + s] = planes[18 * n + s] = 0.0f;
        source = on_device(planes);
        offsets = on_device(o_offsets);
        longwave = on_device(lw);
        sunlit = on_device(std::vector<float>(n, start));
        shaded = on_device(std::vector<float>(n, start));
        values = on_device(std::vector<float>(kPlanes * n, 0.0f));
        // The solves under test give words of 0 or 3 and changes that are not negative, so a 7 or
        // a -1 read back means that the kernel did not write that sample.
        words = on_device(std::vector<std::uint32_t>(n, 7));
        change = on_device(std::vector<float>(n, -1.0f));
        q.sample_count = n;
        q.owner_count = static_cast<std::uint32_t>(owners.size());
        q.source_values = reinterpret_cast<const float*>(source.get());
        q.owner_offsets = reinterpret_cast<const std::uint64_t*>(offsets.get());
        q.longwave = reinterpret_cast<const float*>(longwave.get());
        q.air_temperature = kAir;
        q.vapor_pressure = 1000.0f;
        q.newton_max_iterations = 50;
        q.newton_tolerance = 1e-3f;
        q.damping = 1.0f;
        q.convergence_tolerance = 0.01f;
        q.temperature_sunlit = reinterpret_cast<float*>(sunlit.get());
        q.temperature_shaded = reinterpret_cast<float*>(shaded.get());
        q.values = reinterpret_cast<float*>(values.get());
        q.convergence = reinterpret_cast<std::uint32_t*>(words.get());
        q.change = reinterpret_cast<float*>(change.get());
    }
    // The leaf temperatures are read and written in place, so a second call goes on from where the
    // first one ended. The owner records are passed from the host on each call, while q keeps
    // their count.
    void solve() { backend::launch_solve_energy_balance_samples(q, owners.data()); }
    std::vector<float> planes() const { return from_device<float>(values, kPlanes * n); }
    // Each call copies the whole state back from the device; take planes() once when many values
    // are needed.
    float plane(std::uint32_t p, std::uint32_t s) const { return planes()[p * n + s]; }
};

// What a black two-sided leaf absorbs in surroundings at the air's temperature.
float isothermal_longwave() { return static_cast<float>(2 * kSigma * std::pow(double{kAir}, 4)); }

TEST_F(EmulatedEnergyBalance, SolveReachesTheIsothermalTemperatureAndSettlesOnlyWhenItStopsMoving) {
    // The leaf absorbs 2 * sigma * 290^4, about 802 W m-2, which is just what it emits at air
    // temperature. The sensible heat is zero there too, so 290 K balances and the solve has to
    // climb 10 K from its start.
    SolveBench b({owner()}, {0, 1}, {isothermal_longwave()}, 280.0f);
    b.solve();
    // The planes of the second side lie 15 above those of the first: temperature at 7 and 22,
    // shortwave at 3 and 18, longwave at 5 and 20.
    EXPECT_NEAR(b.plane(7, 0), kAir, 1e-3);
    EXPECT_NEAR(b.plane(22, 0), kAir, 1e-3);
    // Both Newton solves converged, but the leaves moved 10 K.
    EXPECT_EQ(from_device<std::uint32_t>(b.words, 1)[0], 0u);
    EXPECT_NEAR(from_device<float>(b.change, 1)[0], 10.0f, 1e-3);
    b.solve();
    // The second solve starts at the balance and moves less than the convergence tolerance of
    // 0.01, so now both bits are set. This is why a settled state takes at least two solves from a
    // distant start.
    EXPECT_EQ(from_device<std::uint32_t>(b.words, 1)[0], 3u);
    EXPECT_LT(from_device<float>(b.change, 1)[0], 0.01f);

    // The planes: the source's shortwave, apar_total, p_sun and weight; the
    // longwave on both sides; fluxes at the new temperature; an, gs, ci,
    // phi_f and the bottom longwave as the source had them or 0.
    const std::vector<float> v = b.planes();
    // The expected fluxes are taken at the temperature the kernel stored and not at kAir. The
    // solve may end a little off 290 K, and the exact comparisons below would then fail for that
    // reason alone.
    const float t = v[7];
    orvik::physiology::LeafEnergyBalanceInput in;
    in.emissivity = 1.0f;
    in.sidedness = 2.0f;
    in.air_temperature = kAir;
    in.vapor_pressure = 1000.0f;
    in.sensible_coefficient = 10.0f;
    const auto terms = orvik::physiology::leaf_energy_balance_terms(in, t, 0);
    // These planes must pass through the solve bit for bit. The values 1000 + p are exact in
    // float, so equality is the right test.
    for (const std::uint32_t p : {0u, 1u, 2u, 4u, 6u, 15u, 16u, 17u, 19u, 21u, 30u, 31u}) {
        EXPECT_EQ(v[p], 1000.0f + static_cast<float>(p)) << p;
    }
    EXPECT_EQ(v[5], isothermal_longwave());
    EXPECT_EQ(v[20], isothermal_longwave());
    EXPECT_EQ(v[12], terms.sensible_heat);
    EXPECT_EQ(v[13], terms.latent_heat);
    EXPECT_EQ(v[14], terms.emitted_longwave);
    for (const std::uint32_t p : {8u, 9u, 10u, 11u, 23u, 24u, 25u, 26u}) EXPECT_EQ(v[p], 0.0f) << p;
}

// Each case changes one thing in the same 10 K climb from 280 K. The damping scales the step the
// leaf takes towards the Newton result: 280 + 0.5 * (290 - 280) = 285, a change of 5.
TEST_F(EmulatedEnergyBalance, DampingNewtonLimitAndInactiveOwners) {
    const struct {
        const char* name;
        float damping;
        std::int32_t newton;
        std::uint8_t active;
        float temperature;
        float change;
        // A small change is not enough to settle. With no Newton iterations the change is 0, well
        // under the tolerance, but the word stays 0 because the Newton solve itself did not
        // converge. An inactive owner gets 3 so that it does not hold up the others.
        std::uint32_t word;
    } cases[] = {
        // Half the 10 K Newton step; not settled.
        {"damping 0.5", 0.5f, 50, 1, 285.0f, 5.0f, 0},
        // No Newton step: the leaves stay and never settle.
        {"newton 0", 1.0f, 0, 1, 280.0f, 0.0f, 0},
        // An inactive owner keeps its leaves and counts as settled.
        {"inactive", 1.0f, 50, 0, 280.0f, 0.0f, 3},
    };
    for (const auto& c : cases) {
        SolveBench b({owner(1.0f, 2.0f, 0, c.active)}, {0, 1}, {isothermal_longwave()}, 280.0f);
        b.q.damping = c.damping;
        b.q.newton_max_iterations = c.newton;
        b.solve();
        EXPECT_NEAR(b.plane(7, 0), c.temperature, 1e-3) << c.name;
        EXPECT_NEAR(b.plane(22, 0), c.temperature, 1e-3) << c.name;
        // The new temperature has to appear in the in-place buffer as well as in the planes, since
        // the next solve starts from the buffer.
        EXPECT_NEAR(from_device<float>(b.sunlit, 1)[0], c.temperature, 1e-3) << c.name;
        EXPECT_NEAR(from_device<float>(b.change, 1)[0], c.change, 1e-3) << c.name;
        EXPECT_EQ(from_device<std::uint32_t>(b.words, 1)[0], c.word) << c.name;
        // The longwave is written to the planes for an inactive owner too; only its fluxes,
        // checked below, stay at 0.
        EXPECT_EQ(b.plane(5, 0), isothermal_longwave()) << c.name;
        if (c.active == 0) {
            for (const std::uint32_t p : {12u, 13u, 14u, 27u, 28u, 29u}) EXPECT_EQ(b.plane(p, 0), 0.0f) << p;
        }
    }
}

TEST_F(EmulatedEnergyBalance, NonFiniteInputsReachTheStatusOrThePlanes) {
    // A leaf that starts without a number is held at the window, so its
    // change is not a number and the loop's test sees it.
    SolveBench nan_start({owner()}, {0, 1}, {isothermal_longwave()}, kNaN);
    // The solve does not throw on bad numbers. They travel on in the change or in the planes, and
    // later stages have to look for them there.
    nan_start.solve();
    const backend::EnergyBalanceStatus s = backend::launch_reduce_energy_status(
        nan_start.change.get(), nan_start.words.get(), nan_start.owners.data(), nan_start.offsets.get(), 1, 1);
    EXPECT_TRUE(std::isnan(s.max_change));
    // An overflowed longwave moves the leaf only as far as the window, but
    // reaches the planes, where the group reduction finds it.
    SolveBench overflow({owner()}, {0, 1}, {std::numeric_limits<float>::infinity()}, 280.0f);
    overflow.solve();
    EXPECT_TRUE(std::isinf(overflow.plane(5, 0)));
    // The step to the edge of the window is far larger than the tolerance, so the sample must not
    // be reported as settled.
    EXPECT_EQ(from_device<std::uint32_t>(overflow.words, 1)[0], 0u);
}

TEST_F(EmulatedEnergyBalance, LaunchersRefuseMissingInputsAndWordCudaFailuresInTheirForm) {
    const std::vector<TurbidEnergyBalanceOwnerParameters> owners = {owner()};
    const OwnedDeviceBuffer f = on_device(std::vector<float>(4, 1.0f)),
                            offsets = on_device(std::vector<std::uint64_t>{0, 1});
    // One valid buffer serves for each float argument, so every call in the table is refused for
    // the single input it lacks: a zero bottom address, an owner count of 0, null owners, or a
    // request left at its defaults.
    const CUdeviceptr p = f.get();
    backend::DeviceEnergyBalanceRequest q;
    const struct {
        const char* name;
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {"combine", [&] { backend::launch_combine_turbid_longwave(p, 0, offsets.get(), owners.data(), 1, 1, p); },
         "invalid: invalid OptiX resident Turbid longwave combine inputs"},
        {"source",
         [&] { backend::launch_reduce_energy_source(p, p, p, offsets.get(), p, owners.data(), 0, nullptr, 1, p); },
         "invalid: invalid OptiX resident Turbid energy-source reduction inputs"},
        {"status", [&] { backend::launch_reduce_energy_status(p, p, nullptr, offsets.get(), 1, 1); },
         "invalid: invalid OptiX resident Turbid energy-status reduction inputs"},
        {"solve", [&] { backend::launch_solve_energy_balance_samples(q, owners.data()); },
         "invalid: invalid OptiX resident Turbid energy-balance solve inputs"},
    };
    // The counters are read before and after the refused calls. Equal values show that the inputs
    // are checked before any counted device call is made, so a refusal leaves nothing to undo.
    const auto counters = emu::counters();
    for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.expected) << c.name;
    EXPECT_EQ(emu::counters(), counters);

    // A complete and valid call, so that the armed failures below are the only reason for it to
    // throw.
    const auto combine = [&] { backend::launch_combine_turbid_longwave(p, p, offsets.get(), owners.data(), 1, 1, p); };
    emu::fail_next("cudaMalloc");
    // rfind with position 0 returns 0 only when the text begins with the given prefix. The CUDA
    // error text that follows it is left open.
    EXPECT_EQ(outcome(combine).rfind("runtime: CUDA Turbid energy balance: cudaMalloc failed: ", 0), 0u);
    emu::fail_next("cudaLaunchKernel");
    EXPECT_EQ(outcome(combine).rfind("runtime: CUDA Turbid energy balance: longwave combine launch failed: ", 0), 0u);
    // The status reduction copies starting values to the device before it reduces, and a failed
    // copy is reported under the name of its own step, here the start value of the all flag.
    emu::fail_next("cudaMemcpy", 2);
    EXPECT_EQ(outcome([&] {
                  backend::launch_reduce_energy_status(p, p, owners.data(), offsets.get(), 1, 1);
              }).rfind("runtime: CUDA Turbid energy balance: energy-status all init failed: ", 0),
              0u);
}

TEST(TurbidEnergyBalanceLoop, RefreshesAndSolvesOnceMoreAfterTheLastTest) {
    const struct {
        const char* name;
        // This bounds the tests, not the solves. A limit of 3 that is never met gives three rounds
        // of refresh, solve and test, then a closing refresh and solve: four solves in all. A
        // limit of 0 still solves once.
        std::int64_t max_iterations;
        // The loop stops only when both parts agree. In the second case {1.0, true} fails on the
        // change against 0.01 and {0.5, false} fails on both, so the loop runs to its limit.
        std::vector<TurbidEnergyBalanceTest> tests;
        std::string expected;  // r refresh, s solve, t test
    } cases[] = {
        {"no iterations", 0, {}, "rs"},
        {"never settled", 3, {{1.0f, true}, {0.5f, false}, {0.5f, true}}, "rstrstrstrs"},
        {"settles at once", 5, {{0.001f, true}}, "rstrs"},
        {"tolerance is inclusive", 5, {{0.01f, true}}, "rstrs"},
    };
    for (const auto& c : cases) {
        std::string order;
        std::size_t next = 0;
        TurbidEnergyBalanceLoop loop;
        loop.refresh = [&] { order += 'r'; };
        loop.solve = [&] { order += 's'; };
        loop.test = [&] {
            order += 't';
            // at() throws when the loop asks for more tests than the case lists, so one round too
            // many fails here and does not read past the end.
            return c.tests.at(next++);
        };
        const std::uint32_t solves = orvik::optix::iterate_turbid_energy_balance(loop, c.max_iterations, 0.01f);
        EXPECT_EQ(order, c.expected) << c.name;
        // The returned number includes the closing solve, so a loop that settles at its first test
        // reports 2.
        EXPECT_EQ(solves, static_cast<std::uint32_t>(std::count(order.begin(), order.end(), 's'))) << c.name;
    }
    TurbidEnergyBalanceLoop loop;
    loop.refresh = [] {};
    loop.solve = [] {};
    // The flag says converged while the change is a NaN. The loop must throw at once and neither
    // accept the flag nor iterate on, since comparisons with a NaN are false and would decide
    // nothing.
    loop.test = [] { return TurbidEnergyBalanceTest{kNaN, true}; };
    EXPECT_EQ(outcome([&] { orvik::optix::iterate_turbid_energy_balance(loop, 4, 0.01f); }),
              std::string("runtime: ") + orvik::optix::kTurbidEnergyBalanceNonFiniteOptix);
}

// The owners go in before view_owners is called. Keep this order: the call takes no arguments and
// can only work with what q already holds.
TurbidEnergyBalanceRequest host_request(std::vector<TurbidEnergyBalanceOwnerParameters> owners) {
    TurbidEnergyBalanceRequest q;
    q.air_temperature = kAir;
    q.owners = std::move(owners);
    q.view_owners();
    return q;
}

// Unpacks the flat media array into one list per owner. Offsets of {0, 3, 4, 6} cut {0, 2, 1, 1,
// 2, 1} into {0, 2, 1}, {1} and {2, 1}. Writing the bound as k + 1 keeps an empty offset array
// from wrapping below zero.
std::vector<std::vector<std::int32_t>> lists(const orvik::optix::TurbidEnergyBalanceHostTables& t) {
    std::vector<std::vector<std::int32_t>> out;
    const auto& o = t.optics;
    for (std::size_t k = 0; k + 1 < o.active_offsets.size(); ++k) {
        out.emplace_back(o.active_transport_media.begin() + o.active_offsets[k],
                         o.active_transport_media.begin() + o.active_offsets[k + 1]);
    }
    return out;
}

TEST(TurbidEnergyBalanceHostTables, ListEachOwnerThenItsOverlapsOnTheSceneOnly) {
    // Owner k on medium k and instance k; owner 0 overlaps owners 2 and 1,
    // owner 2 overlaps owner 1.
    const RadiationDomain domain(3, {{2, 1}, {}, {1}});
    auto o = [](std::int32_t k) {
        const float emissivity[] = {0.9f, 0.8f, 0.7f};
        TurbidEnergyBalanceOwnerParameters p = owner(emissivity[k], 2.0f, k);
        p.transport_medium_id = k;
        return p;
    };
    const auto t =
        orvik::optix::make_turbid_energy_balance_host_tables(domain.domain(), host_request({o(0), o(1), o(2)}), 3, 4);
    // Each owner comes first in its own list, and its overlaps follow in the order the domain
    // gives them, not sorted: 2 before 1 for owner 0.
    EXPECT_EQ(lists(t), (std::vector<std::vector<std::int32_t>>{{0, 2, 1}, {1}, {2, 1}}));
    EXPECT_EQ(t.optics.active_transport_instances, t.optics.active_transport_media);
    const std::vector<std::uint64_t>& at = domain.domain().pool.owner_offsets;
    // An owner's samples are counted once for each entry in its list. The lists have 3, 1 and 2
    // entries, which are the factors here.
    EXPECT_EQ(t.optics.expanded_count, 3 * (at[1] - at[0]) + (at[2] - at[1]) + 2 * (at[3] - at[2]));
    // What a leaf does not emit it reflects, and none is transmitted. The differences are written
    // in float as 1.0f - 0.9f, because a literal 0.1f can differ in the last bit.
    EXPECT_EQ(t.optics.reflectance, (std::vector<float>{1.0f - 0.9f, 1.0f - 0.8f, 1.0f - 0.7f}));
    EXPECT_EQ(t.optics.back_reflectance, t.optics.reflectance);
    EXPECT_EQ(t.optics.transmittance, std::vector<float>(3, 0.0f));
    // The constant is 0.98 times the Stefan-Boltzmann constant, so every instance starts as a leaf
    // of emissivity 0.98 at air temperature, about 125.1 at 290 K, whatever its owner's own
    // emissivity.
    const float seed = static_cast<float>(std::pow(double{kAir}, 4) * 5.55696693062e-08 * 0.31830987334251404);
    EXPECT_EQ(t.instance_source, std::vector<float>(4, seed));
    // Instance 3 has no owner and keeps the default emissivity of 0.98.
    EXPECT_EQ(t.instance_emissivity, (std::vector<float>{0.9f, 0.8f, 0.7f, 0.98f}));

    // A medium past the scene's and an instance of none: the owner lies in
    // no medium, stands for no instance and enters no list.
    TurbidEnergyBalanceOwnerParameters outside = o(1);
    outside.transport_medium_id = 7;
    TurbidEnergyBalanceOwnerParameters none = o(2);
    none.transport_instance_id = -3;
    const auto u = orvik::optix::make_turbid_energy_balance_host_tables(domain.domain(),
                                                                        host_request({o(0), outside, none}), 3, 4);
    EXPECT_EQ(u.optics.owner_transport_media, (std::vector<std::int32_t>{0, -1, 2}));
    // The medium and the instance are resolved apart from each other. The second owner loses its
    // medium but keeps instance 1, and the third keeps medium 2 while its -3 becomes the one
    // marker for none, -1.
    EXPECT_EQ(u.optics.owner_transport_instances, (std::vector<std::int32_t>{0, 1, -1}));
    // An owner needs both a medium and an instance to be listed. Owner 0 therefore also loses its
    // overlaps 2 and 1 and is left with itself.
    EXPECT_EQ(lists(u), (std::vector<std::vector<std::int32_t>>{{0}, {}, {}}));
    // Instance 1 still takes 0.8 from its owner, though that owner lies in no medium. Instance 2
    // is named by nobody now and falls back to 0.98.
    EXPECT_EQ(u.instance_emissivity, (std::vector<float>{0.9f, 0.8f, 0.98f, 0.98f}));
}

TEST(TurbidEnergyBalanceHostTables, RefuseWhatTheDeviceCouldNotCarry) {
    const RadiationDomain domain(2);
    auto on = [](std::int32_t medium, std::int32_t instance, float emissivity) {
        TurbidEnergyBalanceOwnerParameters p = owner(emissivity, 2.0f, instance);
        p.transport_medium_id = medium;
        return p;
    };
    // The table has four instances, so 3 is accepted and 4 is refused, unlike a negative instance,
    // which means none. Two owners may not give medium 0 emissivities of 0.9 and 0.8, since a
    // medium has room for one reflectance only.
    const struct {
        const char* name;
        std::vector<TurbidEnergyBalanceOwnerParameters> owners;
        std::string expected;
    } cases[] = {
        {"fits", {on(0, 0, 0.9f), on(1, 1, 0.8f)}, "ok"},
        {"last instance", {on(0, 3, 0.9f), on(1, 1, 0.8f)}, "ok"},
        {"instance past the table",
         {on(0, 0, 0.9f), on(1, 4, 0.8f)},
         "invalid: OptiX Turbid energy balance owner instance is not resident"},
        {"one medium, two emissivities",
         {on(0, 0, 0.9f), on(0, 1, 0.8f)},
         "invalid: shared Turbid transport medium has conflicting optics"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] {
                      orvik::optix::make_turbid_energy_balance_host_tables(domain.domain(), host_request(c.owners), 2,
                                                                           4);
                  }),
                  c.expected)
            << c.name;
    }
}

}  // namespace
