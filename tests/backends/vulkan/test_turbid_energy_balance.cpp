// The host side of the resident Turbid energy balance on Vulkan: the
// longwave tables the transport reads and the loop's stop rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backends/vulkan/turbid/turbid_energy_balance.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"

namespace orvik::vulkan {
namespace {

using turbid::kConflictingTransportMediumOptics;
using turbid::TurbidEnergyBalanceOwnerParameters;
using turbid::TurbidEnergyBalanceRequest;
using turbid::TurbidRadiationMediumOptics;
using orvik::test::kNaN;
using orvik::test::kOk;
using orvik::test::outcome;

TurbidEnergyBalanceOwnerParameters longwave_owner(int32_t medium, int32_t instance, float emissivity) {
    TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = medium;
    o.transport_instance_id = instance;
    o.active = 1;
    o.emissivity = emissivity;
    o.sidedness = 2.0f;
    o.leaf_width = 0.05f;
    o.stomata_sides = 1.0f;
    return o;
}

// Three owners of a 48-sample domain in a scene of 3 media and 5 instances.
struct LongwaveCase {
    orvik::test::RadiationDomain domain{3};
    TurbidEnergyBalanceRequest request;

    explicit LongwaveCase(std::vector<TurbidEnergyBalanceOwnerParameters> owners) {
        request.air_temperature = 290.0f;
        request.sky_lw_radiance = 120.0f;
        request.owners = std::move(owners);
        request.view_owners();
    }
    TurbidEnergyBalanceLongwave make() const {
        return make_turbid_energy_balance_longwave(domain.domain(), request, 3, 5);
    }
};

TEST(VulkanTurbidEnergyBalance, LongwaveTablesCarryEachOwnerOnItsOwnMediumAndInstance) {
    const LongwaveCase c({longwave_owner(1, 3, 0.9f), longwave_owner(1, 4, 0.9f), longwave_owner(-1, 7, 0.8f)});
    const TurbidEnergyBalanceLongwave lw = c.make();
    const TurbidRadiationMediumOptics& o = lw.optics;
    EXPECT_EQ(o.owner_transport_media, (std::vector<int32_t>{1, 1, -1}));
    EXPECT_EQ(o.owner_transport_instances, (std::vector<int32_t>{3, 4, 7}));
    EXPECT_EQ(o.active_offsets, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(o.active_transport_media, o.owner_transport_media);
    EXPECT_EQ(o.active_transport_instances, o.owner_transport_instances);
    EXPECT_EQ(o.expanded_count, c.domain.domain().pool.samples.size());
    // One band: media no owner names stay black and closed.
    EXPECT_EQ(o.reflectance, (std::vector<float>{0.0f, 1.0f - 0.9f, 0.0f}));
    EXPECT_EQ(o.back_reflectance, o.reflectance);
    EXPECT_EQ(o.transmittance, (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(o.sky_radiance, (std::vector<float>{120.0f}));
    // Every instance a grey body at the air's temperature; the named ones
    // with their owner's emissivity.
    const auto grey = static_cast<float>(std::pow(290.0, 4) * 0.98 * 5.670374419e-8 / M_PI);
    ASSERT_EQ(lw.instance_lw_radiance.size(), 5u);
    for (const float v : lw.instance_lw_radiance) EXPECT_NEAR(v, grey, 1e-4f * grey);
    EXPECT_EQ(lw.instance_emissivity, (std::vector<float>{0.98f, 0.98f, 0.98f, 0.9f, 0.9f}));
}

TEST(VulkanTurbidEnergyBalance, OwnersOnOneMediumMustShareTheirEmissivity) {
    const std::string conflict = std::string("invalid: ") + kConflictingTransportMediumOptics;
    const struct {
        const char* name;
        std::vector<TurbidEnergyBalanceOwnerParameters> owners;
        std::string expected;
    } cases[] = {
        {"0.9 then 0.8 on medium 0",
         {longwave_owner(0, 0, 0.9f), longwave_owner(0, 0, 0.8f), longwave_owner(2, 1, 1.0f)},
         conflict},
        {"the third owner differs",
         {longwave_owner(2, 0, 0.9f), longwave_owner(1, 1, 0.8f), longwave_owner(2, 2, 1.0f)},
         conflict},
        {"equal on one medium",
         {longwave_owner(0, 0, 0.9f), longwave_owner(0, 1, 0.9f), longwave_owner(0, 2, 0.9f)},
         kOk},
        {"different media", {longwave_owner(0, 0, 0.9f), longwave_owner(1, 1, 0.8f), longwave_owner(2, 2, 0.7f)}, kOk},
        {"outside the table",
         {longwave_owner(3, 0, 0.9f), longwave_owner(-1, 1, 0.8f), longwave_owner(0, 2, 0.7f)},
         kOk},
    };
    for (const auto& c : cases) {
        const LongwaveCase lw(c.owners);
        EXPECT_EQ(outcome([&] { lw.make(); }), c.expected) << c.name;
    }
}

TEST(VulkanTurbidEnergyBalance, TheLoopStopsOnItsTestAndAlwaysTakesTheFinalStep) {
    const struct {
        const char* name;
        uint32_t max_iterations;
        float tolerance;
        std::vector<TurbidEnergyBalanceTest> tests;  // answered in order, the last repeated
        uint32_t steps;
        uint32_t carries;
    } cases[] = {
        {"one iteration without convergence", 1, 0.0f, {{0.5f, 0}}, 2, 2},
        {"converged at once", 20, 0.01f, {{0.0f, 1}}, 2, 2},
        {"a measure at the tolerance settles", 20, 0.01f, {{0.5f, 1}, {0.01f, 1}}, 3, 3},
        {"the flag must be set too", 20, 0.01f, {{0.0f, 0}, {0.0f, 0}, {0.001f, 1}}, 4, 4},
        {"never settling", 5, 0.01f, {{0.02f, 1}}, 6, 6},
    };
    for (const auto& c : cases) {
        uint32_t steps = 0, carries = 0, tests = 0;
        TurbidEnergyBalanceLoop loop;
        loop.step = [&] { ++steps; };
        loop.carry = [&] { ++carries; };
        loop.test = [&] { return c.tests[std::min<size_t>(tests++, c.tests.size() - 1)]; };
        EXPECT_EQ(iterate_turbid_energy_balance(loop, c.max_iterations, c.tolerance), c.steps) << c.name;
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(carries, c.carries) << c.name;
        EXPECT_EQ(tests, c.steps - 1) << c.name;
    }
}

TEST(VulkanTurbidEnergyBalance, ANaNMeasureEndsTheLoopWithoutAFinalStep) {
    // A NaN never passes the tolerance: without this end the loop would run
    // out its iterations and publish NaN temperatures.
    uint32_t steps = 0;
    TurbidEnergyBalanceLoop loop;
    loop.step = [&] { ++steps; };
    loop.carry = [] {};
    loop.test = [] { return TurbidEnergyBalanceTest{kNaN, 1}; };
    EXPECT_EQ(outcome([&] { iterate_turbid_energy_balance(loop, 50, 0.01f); }),
              std::string("runtime: ") + kTurbidEnergyBalanceNonFinite);
    EXPECT_EQ(steps, 1u);
}

}  // namespace
}  // namespace orvik::vulkan
