// The resident Turbid energy balance on Vulkan: the longwave tables the
// transport reads, the loop's stop rule, and runs on a small built scene
// from a static-physiology state whose temperatures the test chooses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backends/vulkan/shaders/shared/turbid_energy_balance_records.h"
#include "backends/vulkan/turbid/turbid_energy_balance.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_values.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid_resident_scene.h"

namespace orvik::vulkan {
namespace {

using orvik::test::kNaN;
using orvik::test::kOk;
using orvik::test::outcome;
using turbid::kConflictingTransportMediumOptics;
using turbid::TurbidEnergyBalanceOwnerParameters;
using turbid::TurbidEnergyBalanceRequest;
using turbid::TurbidRadiationMediumOptics;

// Everything but the medium, the instance and the emissivity is fixed, so two owners built here
// can differ in nothing else. The sensible derivative is left alone; the device fixture sets it on
// its own copy.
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

    // The owners are in the request before view_owners() runs, and the device fixture keeps the
    // same order. The list is taken by value, so a row of a case table stays intact.
    explicit LongwaveCase(std::vector<TurbidEnergyBalanceOwnerParameters> owners) {
        request.air_temperature = 290.0f;
        request.sky_lw_radiance = 120.0f;
        request.owners = std::move(owners);
        request.view_owners();
    }
    // The 3 and the 5 set the lengths of the media and instance tables whatever ids the owners
    // carry, so an id of -1 or one past the end finds no row.
    TurbidEnergyBalanceLongwave make() const {
        return make_turbid_energy_balance_longwave(domain.domain(), request, 3, 5);
    }
};

// Owners 0 and 1 share medium 1 on two instances; owner 2 names medium -1 and instance 7, both
// outside the tables. Its ids must come through unchanged in the owner lists, while its 0.8 must
// show up in no table.
TEST(VulkanTurbidEnergyBalance, LongwaveTablesCarryEachOwnerOnItsOwnMediumAndInstance) {
    const LongwaveCase c({longwave_owner(1, 3, 0.9f), longwave_owner(1, 4, 0.9f), longwave_owner(-1, 7, 0.8f)});
    const TurbidEnergyBalanceLongwave lw = c.make();
    const TurbidRadiationMediumOptics& o = lw.optics;
    EXPECT_EQ(o.owner_transport_media, (std::vector<int32_t>{1, 1, -1}));
    EXPECT_EQ(o.owner_transport_instances, (std::vector<int32_t>{3, 4, 7}));
    // Owner k has the active entries from offsets[k] up to offsets[k + 1]. Each owner has one
    // here, so the active lists equal the owner lists and the expanded count is the plain sample
    // count.
    EXPECT_EQ(o.active_offsets, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(o.active_transport_media, o.owner_transport_media);
    EXPECT_EQ(o.active_transport_instances, o.owner_transport_instances);
    EXPECT_EQ(o.expanded_count, c.domain.domain().pool.samples.size());
    // One band: media no owner names stay black and closed.
    EXPECT_EQ(o.reflectance, (std::vector<float>{0.0f, 1.0f - 0.9f, 0.0f}));
    // Both tables hold 1 - 0.9f worked out in float, about 0.10000002. That is not the float
    // nearest to 0.1, so a literal 0.1f would fail the exact comparison.
    EXPECT_EQ(o.back_reflectance, o.reflectance);
    EXPECT_EQ(o.transmittance, (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(o.sky_radiance, (std::vector<float>{120.0f}));
    // Every instance a grey body at the air's temperature; the named ones
    // with their owner's emissivity.
    const auto grey = static_cast<float>(std::pow(290.0, 4) * 0.98 * 5.670374419e-8 / M_PI);
    ASSERT_EQ(lw.instance_lw_radiance.size(), 5u);
    // The radiance is about 125.1 for all five instances: the 0.98 factor applies to instances 3
    // and 4 as well, although their emissivity entry below is 0.9.
    for (const float v : lw.instance_lw_radiance) EXPECT_NEAR(v, grey, 1e-4f * grey);
    EXPECT_EQ(lw.instance_emissivity, (std::vector<float>{0.98f, 0.98f, 0.98f, 0.9f, 0.9f}));
}

// A medium has one reflectance, so owners that share it cannot differ in emissivity. The second
// row puts the differing pair at owners 0 and 2 with another medium between them, which a
// comparison of neighbours would miss. In the last row medium 3 equals the table length and -1
// lies below it, so neither has a row to conflict over.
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
        // Built outside the outcome call, so a throw while the request is set up cannot pass for a
        // refusal by make().
        const LongwaveCase lw(c.owners);
        EXPECT_EQ(outcome([&] { lw.make(); }), c.expected) << c.name;
    }
}

// A round settles when the flag is set and the measure is at most the tolerance. Settled or out of
// rounds, one last step follows, so the steps are the rounds plus one. In the third row 0.5 fails
// and 0.01 passes: two rounds, three steps. In the last row 0.02 never meets 0.01, so five rounds
// give six steps.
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
        // The post-increment keeps counting calls after the index sticks at the last answer, so
        // the count can be checked below. A row needs at least one answer, or size() - 1 would
        // wrap.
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
    // One step shows that the error leaves at the first test, not after the 50 rounds, and that no
    // last step follows it.
    EXPECT_EQ(steps, 1u);
}

// The binding numbers the program's decorations name.
std::set<uint32_t> decorated_bindings(const std::string& spirv) {
    // Walks the SPIR-V words: after a header of five, the first word of an instruction holds its
    // length in the high half and its opcode in the low half. The set folds repeats, so two
    // variables on one binding count once, and descriptor sets are not told apart.
    std::vector<uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), words.size() * 4);
    std::set<uint32_t> bindings;
    constexpr uint32_t kOpDecorate = 71, kBinding = 33;
    // A length of zero ends the walk, since stepping by it would never advance.
    for (size_t i = 5; i < words.size() && (words[i] >> 16) > 0; i += words[i] >> 16) {
        // The words after the opcode are the target id, the decoration and its literal, so the
        // binding number is the fourth word.
        if ((words[i] & 0xFFFFu) == kOpDecorate && words[i + 2] == kBinding) bindings.insert(words[i + 3]);
    }
    return bindings;
}

TEST(VulkanTurbidEnergyBalance, TheProgramReadsExactlyTheBindingsTheHostLaysOutAndWrites) {
    // The host makes one set layout, pool and write list of the count; a
    // binding past it would be read unwritten.
    const std::set<uint32_t> bindings = decorated_bindings(
        orvik::test::read_file(std::string(ORVIK_SPIRV_DIR) + "/" + kTurbidEnergyBalanceAssembleProgramFile));
    std::set<uint32_t> expected;
    for (uint32_t b = 0; b < TURBID_ENERGY_BALANCE_BINDING_COUNT; ++b) expected.insert(b);
    // Equality works both ways: a program that leaves out a number fails just like one that names
    // a number at or past the count.
    EXPECT_EQ(bindings, expected);
}

// The unit-cube domain of a RadiationScene (one owner, medium 0 in
// instance 0) with a committed static-physiology state whose planes hold
// the temperatures the test chooses, and a request of that owner.
class ResidentEnergyBalanceTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // A skip or a fatal failure only returns from the base call, so it is checked here before
        // a context is made. GoogleTest then leaves out the test body, and the context and scene
        // stay null.
        if (IsSkipped() || HasFatalFailure()) return;
        context = std::make_unique<VulkanContext>(0, "");
        scene = std::make_unique<testing::RadiationScene>(*context, 1);
        n = scene->turbid_tables().domains.find(scene->domain_id).pool.samples.size();
        request.workflow_revision = 3;
        request.air_temperature = 290.0f;
        request.vapor_pressure = 1000.0f;
        request.pressure = 101325.0f;
        request.sky_lw_radiance = 127.66f;
        request.rays_per_sample = 4;
        request.max_depth = 2;
        request.max_iterations = 20;
        request.convergence_tolerance = 0.01f;
        request.damping = 1.0f;
        request.newton_max_iterations = 50;
        request.newton_tolerance = 1e-3f;
        TurbidEnergyBalanceOwnerParameters o = longwave_owner(0, 0, 0.98f);
        o.sensible_derivative = 10.0f;
        request.owners = {o};
        request.view_owners();
    }

    const turbid::TurbidDomain& domain() const { return scene->turbid_tables().domains.find(scene->domain_id); }

    // A radiation state published from the host, then a device
    // static-physiology state from it: p_sun 0.5, sunlit leaves at
    // `sunlit`, shaded ones at `shaded`.
    void commit_source(float sunlit, float shaded) {
        // The order matters: the physiology state is published from the token r, so its store is
        // copied from the scene only after the radiation commit. Both states are published into
        // copies, and the scene's own store changes through the commit calls.
        turbid::TurbidStateInput input = orvik::test::turbid_state_input(n, 0.0f);
        input.stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation);
        input.spectrum = orvik::test::turbid_spectrum(n);
        turbid::TurbidStateStore radiation = scene->turbid_tables().states;
        const turbid::TurbidStateToken r = radiation.publish(domain(), std::move(input));
        scene->commit_turbid_states(radiation);

        VulkanStagedTurbidState physiology;
        physiology.store = scene->turbid_tables().states;
        physiology.token = physiology.store.publish_device_static_physiology_state(domain(), 2, r, {1}, 7);
        std::vector<float> planes(n * turbid::kTurbidStatePlaneCount, 0.0f);
        // An iterator to the start of plane p, so plane(p) to plane(p + 1) spans one plane. Sunlit
        // fields start at plane 1 and shaded ones at plane 16; the temperature is field 6, hence
        // planes 7 and 22. Plane 31 holds the sample weights, and the planes not named here stay
        // zero.
        const auto plane = [&](size_t p) { return planes.begin() + static_cast<std::ptrdiff_t>(p * n); };
        std::fill(plane(0), plane(1), 0.5f);
        std::fill(plane(1 + 6), plane(1 + 7), sunlit);
        std::fill(plane(16 + 6), plane(16 + 7), shaded);
        for (size_t s = 0; s < n; ++s) plane(31)[static_cast<std::ptrdiff_t>(s)] = domain().pool.samples[s].weight;
        physiology.state_planes = make_resident_turbid_buffer(*context, planes.size() * sizeof(float));
        physiology.state_planes->upload(planes.data(), planes.size() * sizeof(float), 0);
        const std::vector<uint32_t> converged(n, 3u);
        physiology.convergence = make_resident_turbid_buffer(*context, n * sizeof(uint32_t));
        physiology.convergence->upload(converged.data(), n * sizeof(uint32_t), 0);
        scene->commit_turbid_static_physiology_state(physiology);
        // The request names the state just committed, so commit_source has to run before a solve.
        request.source_token = physiology.token;
    }

    // The staged planes of a run: plane p of sample s at [p * n + s].
    std::vector<float> staged_planes(const VulkanStagedTurbidState& staged) const {
        std::vector<float> planes(n * turbid::kTurbidStatePlaneCount);
        staged.state_planes->download(planes.data(), planes.size() * sizeof(float), 0);
        return planes;
    }

    // Declared before the scene and so destroyed after it, because the scene is built on this
    // context.
    std::unique_ptr<VulkanContext> context;
    std::unique_ptr<testing::RadiationScene> scene;
    size_t n = 0;
    TurbidEnergyBalanceRequest request;
};

TEST_F(ResidentEnergyBalanceTest, AnInactiveOwnerKeepsTheSourceTemperaturesOfEachLeaf) {
    // The starting temperatures are the source's sunlit and shaded planes,
    // not another pair of its planes.
    commit_source(301.5f, 296.25f);
    request.owners[0].active = 0;
    VulkanStagedTurbidState staged;
    solve_resident_turbid_energy_balance(*scene, staged, domain(), request, request.source_token.state_id);
    const std::vector<float> planes = staged_planes(staged);
    for (size_t s = 0; s < n; ++s) {
        // Exact comparison works because 301.5, 296.25 and 0.5 have exact float forms and an
        // inactive owner's values are only carried over. The two temperatures differ, so swapped
        // sides would show.
        ASSERT_EQ(planes[(1 + 6) * n + s], 301.5f) << s;
        ASSERT_EQ(planes[(16 + 6) * n + s], 296.25f) << s;
        ASSERT_EQ(planes[s], 0.5f) << s;
    }
    ASSERT_EQ(staged.groups.size(), 1u);
    // Field 0 of the group summary is the temperature that the planes keep as field 6: the two
    // numberings differ. The sunlit leaves all start at 301.5, so their mean is that value up to
    // rounding, whatever the weights.
    EXPECT_NEAR(staged.groups[0].fields[0].sunlit_mean, 301.5, 1e-4);
}

TEST_F(ResidentEnergyBalanceTest, NaNTemperaturesEndTheRunWithAnErrorAndStageNothingLive) {
    // Active leaves starting at NaN keep NaN through the damped update: the
    // measure is NaN, which no tolerance passes.
    commit_source(kNaN, kNaN);
    // Taken after commit_source, whose own commits would otherwise be counted against the run.
    const turbid::TurbidStateResidencyReport before = scene->turbid_state_residency();
    VulkanStagedTurbidState staged;
    EXPECT_EQ(outcome([&] {
                  solve_resident_turbid_energy_balance(*scene, staged, domain(), request,
                                                       request.source_token.state_id);
              }),
              std::string("runtime: ") + kTurbidEnergyBalanceNonFinite);
    const turbid::TurbidStateResidencyReport after = scene->turbid_state_residency();
    // The failed run must leave the scene as it was: the same commit count, the same number of
    // states, and the source still found under its id with its revision.
    EXPECT_EQ(after.counters.commit_count, before.counters.commit_count);
    EXPECT_EQ(after.states.size(), before.states.size());
    EXPECT_EQ(scene->turbid_tables().states.find(request.source_token.state_id)->token.state_revision,
              request.source_token.state_revision);
}

}  // namespace
}  // namespace orvik::vulkan
