/*
 * Runs the turbid energy-balance solver against a scripted longwave exchange instead of ray
 * tracing, so that leaf temperatures and fluxes can be predicted by hand. A Chain publishes a
 * radiation-stage source and fills a request that names it by token; its run method builds the
 * longwave inputs around the Probe's callback and hands them to the solver, which calls back for
 * each exchange. The Probe answers with one uniform irradiance and records what it was asked. The
 * longwave tests stop before the solver and examine the arrays built from the owners, with an
 * empty transport.
 */
#include "backends/cpu/processes/turbid_energy_balance.h"
#include "core/energy_balance_arguments.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using namespace orvik::embree;
using orvik::TurbidLeafRrtRequest;
using orvik::TurbidLeafRrtResult;
using orvik::test::outcome;
using orvik::test::RadiationDomain;

constexpr float kAir = 290.0f;
// At 290 K, kSigma x T^4 is about 401.05. That is the dividing line for the probe's irradiance:
// 450 warms a leaf at air temperature, 300 cools it.
constexpr double kSigma = 5.670374419e-8;

// An active two-sided leaf owner. Its emissivity of 0.98 equals the one instances without an owner
// receive, so tests of emissivity must override it to tell the two apart.
TurbidEnergyBalanceOwnerParameters owner(std::int32_t medium, std::int32_t instance) {
    TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = medium;
    o.transport_instance_id = instance;
    o.active = 1;
    o.emissivity = 0.98f;
    o.sidedness = 2.0f;
    o.leaf_width = 0.05f;
    o.stomata_sides = 1.0f;
    o.sensible_derivative = 10.0f;
    return o;
}

// What the probe saw of the first exchange, and how many it answered.
struct Probe {
    int calls = 0;
    // The starting values of the recorded fields differ from what the closure test expects (1
    // band, seed 0, thermal, no sun, sky 127.66), so a probe that is never called cannot pass by
    // accident.
    std::int32_t n_bands = 0;
    std::uint64_t seed = 99;
    bool thermal = false;
    bool sun = true;
    float sky = 0.0f;
    std::vector<float> instance_radiance;  // of the last call
    std::vector<float> instance_emissivity;
    float irradiance = 0.0f;  // what every face receives

    // The callback captures this Probe by pointer, so the Probe must outlive the longwave inputs
    // that hold it. The instance count must be that of the scene, because it sets how many entries
    // are read from the request's instance arrays.
    TurbidLongwaveTransport transport(std::int32_t instances) {
        return [this, instances](const TurbidLeafRrtRequest& r) {
            if (calls++ == 0) {
                n_bands = r.n_bands;
                seed = r.seed;
                thermal = r.thermal_mode;
                // A null sun pointer is how a request without sun arrives, so presence is recorded
                // rather than a value.
                sun = r.sun_irradiance != nullptr;
                sky = *r.sky_diffuse_radiance;
            }
            // The request carries only pointers, so the values are copied out for checks made
            // after the solver has returned. Each call overwrites the last.
            instance_radiance.assign(r.instance_lw_radiance, r.instance_lw_radiance + instances);
            instance_emissivity.assign(r.instance_emissivity, r.instance_emissivity + instances);
            TurbidLeafRrtResult out;
            // One value per sample is enough because the exchange has a single band. The direct
            // parts and the sunlit probability stay zero, as nothing here comes from the sun.
            out.top.assign(static_cast<std::size_t>(r.n), irradiance);
            out.bottom = out.top;
            out.direct_top.assign(out.top.size(), 0.0f);
            out.direct_bottom = out.direct_top;
            out.sunlit_probability.assign(out.top.size(), 0.0f);
            return out;
        };
    }
};

// A two-owner domain of 32 samples, a radiation-stage source without
// shortwave, and a request of two active owners on medium 0, instances 1 and 2.
struct Chain {
    RadiationDomain domain{2};
    TurbidStateStore store;
    // Non-owning; set by looking up the token that publish returned.
    const TurbidState* source = nullptr;
    TurbidEnergyBalanceRequest request;

    Chain() {
        TurbidStateInput input = orvik::test::turbid_state_input(32, 0.0f);
        // Zeroes every field on both sides, temperature included, so a leaf found at 290 K cannot
        // have taken that value from the source.
        for (TurbidStateSoA* side : {&input.sunlit, &input.shaded}) {
            for (std::vector<float>& f : side->fields) f.assign(32, 0.0f);
        }
        input.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::radiation);
        input.spectrum = orvik::test::turbid_spectrum(32);
        const TurbidStateToken token = store.publish(domain.domain(), std::move(input));
        source = store.find(token.state_id);
        request.workflow_revision = 2;
        request.source_token = token;
        request.air_temperature = kAir;
        request.vapor_pressure = 1000.0f;
        request.pressure = 101325.0f;
        request.sky_lw_radiance = 127.66f;
        request.rays_per_sample = 4;
        request.max_depth = 4;
        // One undamped iteration by default, which costs two transports. Tests that need
        // convergence or a set number of iterations raise the limit themselves.
        request.max_iterations = 1;
        request.convergence_tolerance = 0.01f;
        request.damping = 1.0f;
        request.newton_max_iterations = 50;
        request.newton_tolerance = 1e-3f;
        request.owners = {owner(0, 1), owner(0, 2)};
        // Called once the owners are in place. The tests later edit elements of the vector without
        // resizing it and do not call this again.
        request.view_owners();
    }

    // Runs with the probe as the transport in a scene of 2 media and 4 instances.
    TurbidStateInput run(Probe& probe) {
        // Instances 0 to 3 exist but the owners sit on 1 and 2, so 0 and 3 stay without one. The
        // probe is given the same count of 4.
        TurbidEnergyBalanceLongwaveInputs longwave =
            make_turbid_energy_balance_longwave_inputs(domain.domain(), request, 2, 4, probe.transport(4));
        return solve_turbid_energy_balance(domain.domain(), request, *source, longwave);
    }
};

float field_value(const TurbidStateSoA& side, TurbidStateField f, std::size_t s) { return side.field(f)[s]; }

TEST(TurbidEnergyBalanceClosure, RunsOneTransportPerIterationAndOneForTheFinalPass) {
    // The expected count is the iteration limit plus one: three iterations that never reach the
    // tolerance give 3 + 1 = 4 transports.
    const struct {
        std::uint32_t max_iterations;
        float tolerance;
        int transports;
    } cases[] = {{1, 0.01f, 2}, {3, 1e-30f, 4}, {5, 1e-30f, 6}};
    for (const auto& c : cases) {
        Chain chain;
        chain.request.max_iterations = c.max_iterations;
        chain.request.convergence_tolerance = c.tolerance;
        chain.request.damping = 0.5f;  // half steps towards a warmer leaf: never within 1e-30 K
        Probe probe;
        probe.irradiance = 450.0f;
        chain.run(probe);
        EXPECT_EQ(probe.calls, c.transports) << c.max_iterations;
        EXPECT_EQ(probe.n_bands, 1);
        EXPECT_EQ(probe.seed, 0u);
        EXPECT_TRUE(probe.thermal);
        EXPECT_FALSE(probe.sun);
        EXPECT_EQ(probe.sky, 127.66f);
    }
}

TEST(TurbidEnergyBalanceClosure, IsothermalSurroundingsHoldEitherSidednessAtAirTemperature) {
    // The bottom face absorbs only where it emits: a one-sided leaf absorbing
    // both faces would settle near 2^(1/4) x 290 K.
    for (const float sidedness : {1.0f, 2.0f}) {
        Chain chain;
        for (auto& o : chain.request.owners) o.sidedness = sidedness;
        // The default of one iteration is raised to 10 so that the solver can also report
        // convergence, which is checked below.
        chain.request.max_iterations = 10;
        Probe probe;
        // About 401 on each face, what a black body at 290 K emits. Emissivity scales absorption
        // and emission alike, so the radiative balance at air temperature is zero for either
        // sidedness.
        probe.irradiance = static_cast<float>(kSigma * std::pow(kAir, 4.0));
        const TurbidStateInput out = chain.run(probe);
        for (std::size_t s = 0; s < 32; ++s) {
            EXPECT_NEAR(field_value(out.sunlit, TurbidStateField::temperature, s), kAir, 0.05) << sidedness;
            EXPECT_NEAR(field_value(out.shaded, TurbidStateField::temperature, s), kAir, 0.05) << sidedness;
            EXPECT_EQ(out.sunlit.converged[s], 1);
        }
    }
}

TEST(TurbidEnergyBalanceClosure, AnInactiveOwnerStartsAndStaysAtAirOverARadiationSource) {
    Chain chain;
    chain.request.owners[1].active = 0;
    Probe probe;
    probe.irradiance = 300.0f;
    const TurbidStateInput out = chain.run(probe);
    const TurbidSamplePool& pool = chain.domain.domain().pool;
    // Samples of owner k fill the half-open range from owner_offsets[k] to owner_offsets[k + 1];
    // for owner 1 that is 16 to 32.
    for (std::uint64_t s = pool.owner_offsets[1]; s < pool.owner_offsets[2]; ++s) {
        for (const TurbidStateSoA* side : {&out.sunlit, &out.shaded}) {
            // Exact equality on purpose: the temperature must be the air value itself, not a
            // solution that lands close to it.
            EXPECT_EQ(field_value(*side, TurbidStateField::temperature, s), kAir);
            EXPECT_EQ(field_value(*side, TurbidStateField::sensible_heat, s), 0.0f);
            EXPECT_EQ(field_value(*side, TurbidStateField::emitted_longwave, s), 0.0f);
            // Absorption is still recorded for an inactive owner: 2 x 300 x 0.98 = 588, although
            // its emission and sensible heat stay zero.
            EXPECT_NEAR(field_value(*side, TurbidStateField::absorbed_lw_top, s), 2 * 300.0f * 0.98f, 1e-3);
            EXPECT_EQ(side->converged[s], 1);
        }
    }
    // The inactive owner still emits into its instance at air temperature.
    const float air_radiance = static_cast<float>(std::pow(kAir, 4.0) * 0.98 * kSigma / M_PI);
    // Instance 2 is the one owners[1] names. The expected radiance is 0.98 x 401.05 / pi, about
    // 125.1.
    EXPECT_NEAR(probe.instance_radiance[2], air_radiance, 1e-3);
}

TEST(TurbidEnergyBalanceLongwave, InstancesAreGreyBodiesUnlessTheyCarryAnOwner) {
    Chain chain;
    chain.request.owners[0].emissivity = 0.9f;
    chain.request.owners[1].emissivity = 0.95f;
    // Moved to its own medium because the two emissivities now differ, and owners that share a
    // medium must agree on it.
    chain.request.owners[1].transport_medium_id = 1;
    const TurbidEnergyBalanceLongwaveInputs in =
        make_turbid_energy_balance_longwave_inputs(chain.domain.domain(), chain.request, 3, 4, {});
    // The first factor is 0.98 x kSigma and the second is 1/pi in single precision. The vectors
    // below are compared exactly, so the digits matter.
    const auto grey = static_cast<float>(std::pow(double{kAir}, 4.0) * 5.55696693062e-8 * 0.31830987334251404);
    // The initial radiance is the same for all four instances, those with owners included; at this
    // point only the emissivity follows the owner.
    EXPECT_EQ(in.instance_lw_radiance, (std::vector<float>{grey, grey, grey, grey}));
    EXPECT_EQ(in.instance_emissivity, (std::vector<float>{0.98f, 0.9f, 0.95f, 0.98f}));
    // Reflectance is one minus the owner's emissivity, written as a subtraction so that it rounds
    // like the computed value. Medium 2 has no owner and stays at 0.
    EXPECT_EQ(in.medium_reflectance, (std::vector<float>{1.0f - 0.9f, 1.0f - 0.95f, 0.0f}));
    EXPECT_EQ(in.medium_back_reflectance, in.medium_reflectance);
    EXPECT_EQ(in.medium_transmittance, (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(in.active_medium_offsets.back(), 32);
}

TEST(TurbidEnergyBalanceLongwave, OwnersOnOneMediumMustShareTheirEmissivity) {
    // One medium carries one absorptivity: owners that disagree on it would
    // absorb as one leaf and emit as another.
    const struct {
        float second;
        const char* outcome;
    } cases[] = {{0.98f, "ok"}, {0.8f, "invalid: shared Turbid transport medium has conflicting optics"}};
    for (const auto& c : cases) {
        Chain chain;
        chain.request.owners[1].emissivity = c.second;
        // The outcome helper turns a call into text, either ok or the kind of error followed by
        // its message, so accepted and refused cases share one table.
        EXPECT_EQ(outcome([&] {
                      make_turbid_energy_balance_longwave_inputs(chain.domain.domain(), chain.request, 2, 4, {});
                  }),
                  c.outcome)
            << c.second;
    }
}

TEST(TurbidEnergyBalanceLongwave, OwnerIdsOutsideTheSceneGiveNoRegionOrInstance) {
    // With 2 media and 4 instances, ids run from 0 to 1 and 0 to 3. An id outside its range
    // becomes -1 on its own while the other is kept, and a sample enters the active list only if
    // both are valid. Medium 2 with instance 1 gives -1 and 1 and no active samples; medium 1 with
    // instance 3 adds all 16.
    const struct {
        std::int32_t medium;
        std::int32_t instance;
        std::int32_t sample_medium;
        std::int32_t sample_instance;
        std::int32_t active;
    } cases[] = {{-1, 1, -1, 1, 0}, {2, 1, -1, 1, 0}, {1, -1, 1, -1, 0}, {1, 4, 1, -1, 0}, {1, 3, 1, 3, 16}};
    for (const auto& c : cases) {
        Chain chain;
        chain.request.owners[1] = owner(c.medium, c.instance);
        const TurbidEnergyBalanceLongwaveInputs in =
            make_turbid_energy_balance_longwave_inputs(chain.domain.domain(), chain.request, 2, 4, {});
        // The last sample belongs to owner 1, the owner replaced above.
        EXPECT_EQ(in.medium_ids.back(), c.sample_medium) << c.medium << " " << c.instance;
        EXPECT_EQ(in.instance_ids.back(), c.sample_instance) << c.medium << " " << c.instance;
        // Owner 0 keeps valid ids, so its 16 samples are active in each case.
        EXPECT_EQ(static_cast<std::int32_t>(in.active_medium_ids.size()), 16 + c.active);
        // Only the index arrays are filled in, which is what the transport's own check gets to
        // see. It must accept the -1 entries the builder wrote.
        TurbidLeafRrtRequest r;
        r.n = in.n;
        r.n_active = static_cast<std::int32_t>(in.active_medium_ids.size());
        r.medium_ids = in.medium_ids.data();
        r.instance_ids = in.instance_ids.data();
        r.active_medium_offsets = in.active_medium_offsets.data();
        r.active_medium_ids = in.active_medium_ids.data();
        r.active_instance_ids = in.active_instance_ids.data();
        EXPECT_EQ(outcome([&] { orvik::check_turbid_leaf_rrt_indices(r, 2, 4); }), "ok");
    }
}

TEST(TurbidEnergyBalanceClosure, RefusesDeviceStatesAndShapeMismatches) {
    Chain chain;
    TurbidState device = *chain.source;
    // Set on a copy, so the stored source remains a host state and the flag is the only
    // difference.
    device.device_authoritative = 1;
    Probe probe;
    TurbidEnergyBalanceLongwaveInputs longwave =
        make_turbid_energy_balance_longwave_inputs(chain.domain.domain(), chain.request, 2, 4, probe.transport(4));
    EXPECT_EQ(outcome([&] { solve_turbid_energy_balance(chain.domain.domain(), chain.request, device, longwave); }),
              "runtime: Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host "
              "sample download or fallback was performed.");
    // The refusal comes before the first exchange.
    EXPECT_EQ(probe.calls, 0);
    const std::vector<std::uint64_t> owners(32, 0);
    // One record short of the 32 samples, while the owner list has the right length, so the
    // records alone cause the mismatch.
    const std::vector<TurbidEnergyBalanceSampleRecord> short_records(31);
    EXPECT_EQ(outcome([&] {
                  assemble_turbid_energy_balance_state(chain.domain.domain(), chain.request, *chain.source, owners,
                                                       short_records);
              }),
              "invalid: Turbid energy-balance state shape mismatch");
}

}  // namespace
