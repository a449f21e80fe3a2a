// The Turbid static physiology on the emulated device, over a resident
// radiation state whose absorbed PAR the test chooses: the kernel's
// convergence and formulation words, the launcher's refusals, and the run
// hook's convergence rule and device failures, none of which leaves a
// buffer behind.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/turbid/turbid_static_physiology.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"
#include "tests/physiology/turbid_static_physiology_fixtures.h"
#include "tests/support/expect_error.h"

namespace {

namespace emu = orvik::emulation;
namespace backend = orvik::backend;
using namespace orvik::turbid;
using orvik::optix::OptiXContext;
using orvik::optix::OwnedDeviceBuffer;
using orvik::test::from_device;
using orvik::test::on_device;
using orvik::test::outcome;

// The scene's 12 samples size each array here: a state is 32 planes of 12 floats, 384 in all,
// stored plane after plane, so plane p of sample s lies at p * kSamples + s. Shaded photosynthesis
// of sample 0, for example, is at 23 * 12 = 276.
constexpr std::uint32_t kSamples = orvik::test::kStateSceneSamples;
constexpr std::uint32_t kSunlitApar = 4;  // plane 1 + apar
// The shaded leaf repeats the sunlit leaf's layout 15 planes higher: 4 and 19 for absorbed PAR, 8
// and 23 for net photosynthesis.
constexpr std::uint32_t kShadedApar = 19;
// The planes after this one belong to the same leaf: the tests read conductance at +1, Ci at +2
// and fluorescence yield at +3, so a change of layout must keep these four together or change the
// tests.
constexpr std::uint32_t kSunlitAn = 8;
constexpr std::uint32_t kShadedAn = 23;
// Compared as a whole, so the wording of the run hook's error is fixed here too.
const std::string kNotConverged =
    "runtime: OptiX Turbid static physiology did not converge. No fallback was performed.";

// Radiation planes whose first half of the samples is dark and whose second
// half has a sunlit leaf at `lit` umol m-2 s-1.
std::vector<float> half_lit_planes(float lit) {
    // Planes not named below stay zero, among them the shaded PAR, so the shaded leaf is dark in
    // all 12 samples and only the sunlit leaf of samples 6 to 11 gets light.
    std::vector<float> planes(32 * kSamples, 0.0f);
    for (std::uint32_t s = 0; s < kSamples; ++s) {
        planes[s] = s < kSamples / 2 ? 0.0f : 0.5f;
        // Sample 5 is the last dark one. Sample 6 is the first lit one and writes index 4 * 12 + 6
        // = 54.
        planes[kSunlitApar * kSamples + s] = s < kSamples / 2 ? 0.0f : lit;
        planes[31 * kSamples + s] = 1.0f;
    }
    return planes;
}

// Gives each test a context and a scene, and two ways to solve a committed radiation state:
// launch() goes straight to the kernel launcher with buffers the test owns, while
// run_turbid_static_physiology() goes through the hook, which allocates its own. radiate() comes
// first in both, because its token names the source state. Tests of the hook also call
// build_process_scene() before it.
class StaticPhysiology : public orvik::test::EmulatedDeviceTest {
protected:
    void SetUp() override {
        // The base takes its count of live allocations here, so it must run before the context and
        // scene can allocate; otherwise their buffers would be part of the baseline and the check
        // at the end would not balance.
        EmulatedDeviceTest::SetUp();
        context_ = std::make_unique<OptiXContext>(0, "");
        scene_ = std::make_unique<orvik::test::TurbidStateScene>(*context_);
    }
    void TearDown() override {
        // Reverse order of SetUp: the scene was built on a reference to the context, and both must
        // have gone before the base compares the live allocations with its baseline.
        scene_.reset();
        context_.reset();
        EmulatedDeviceTest::TearDown();
    }

    // The scene as the process build leaves it: one medium, instance tables.
    void build_process_scene() {
        // The tests that call the launcher directly do without this step; those that go through
        // the run hook need it.
        auto& s = *scene_;
        s.add_material(14, 0, std::vector<float>{}, 0, "surface.lambertian");
        // A unit square in the z = 0 plane, cut into two triangles along the diagonal from vertex
        // 0 to vertex 2.
        s.add_instance(static_cast<std::int32_t>(
                           s.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                       0, 0, 0, 1);
        const float density = 1.0f, length = 0.1f;
        const std::int32_t angles = 0, orientation = 1, medium = 0;
        // Each table is a view of one local value, so all five describe the same single medium and
        // the locals have to live through this call.
        s.set_optical_turbid_media({&density, 1}, {&angles, 1}, {&orientation, 1}, {&length, 1}, {&medium, 1});
        s.set_populate_primitive_soa(true);
        s.build();
    }

    // A committed radiation state of the domain with the given planes.
    TurbidStateToken radiate(const std::vector<float>& planes) {
        // Begins with the scene's own staged state and swaps in the chosen planes; the convergence
        // words stay 3 and the spectra keep their constant fill.
        orvik::optix::OptixStagedTurbidRadiation r = scene_->radiation();
        r.state_planes = on_device(planes);
        // Copied out before the commit, so the returned token does not depend on what the commit
        // leaves in r.
        const TurbidStateToken token = r.token;
        scene_->commit_turbid_radiation_state(r);
        return token;
    }

    // The iteration limit and tolerance given here replace whatever the fixture's request holds,
    // so a test that passes neither runs with 50 and 1e-4. Nothing is validated here: a limit of
    // 101 goes through to the launcher.
    StaticPhysiologyRequest request(const TurbidStateToken& radiation,
                                    std::vector<StaticPhysiologyOwnerParameters> owners, std::uint32_t iterations = 50,
                                    float tolerance = 1e-4f) const {
        StaticPhysiologyRequest q = orvik::test::static_physiology_request(radiation, owners);
        q.max_iterations = iterations;
        q.tolerance = tolerance;
        return q;
    }

    // The kernel over the radiation buffers of token, with the owners at the
    // offsets given (the domain's when empty), into out.
    backend::TurbidStaticPhysiologyLaunchResult launch(const TurbidStateToken& token, const StaticPhysiologyRequest& q,
                                                       const OwnedDeviceBuffer& planes,
                                                       const OwnedDeviceBuffer& convergence,
                                                       CUdeviceptr owner_offsets = 0) {
        // Does by hand what the hook would do, but leaves out the request validation and the
        // convergence rule, so a test can pass limits the hook would refuse and can read
        // unconverged results instead of an error. The caller keeps both output buffers and reads
        // them back afterwards.
        backend::TurbidStaticPhysiologyLaunch in;
        in.source_values = scene_->entry(token.state_id).values;
        // Zero stands for "not given". An explicit table needs one entry more than the request has
        // owners: owner i holds the samples from entry i up to, but not including, entry i + 1.
        in.owner_offsets =
            owner_offsets != 0 ? owner_offsets : scene_->resident_turbid_domain_view(scene_->domain_id).owner_offsets;
        in.sample_count = kSamples;
        // Taken from the request and not from the domain, so a request with two owners must bring
        // its own offsets.
        in.owner_count = static_cast<std::uint32_t>(q.owners.size());
        in.owners = q.owners;
        in.co2 = q.co2;
        in.relative_humidity = q.relative_humidity;
        in.pressure = q.pressure;
        in.oxygen = q.oxygen;
        in.vapor_pressure = q.vapor_pressure;
        in.max_iterations = q.max_iterations;
        in.tolerance = q.tolerance;
        in.values = planes.get();
        in.convergence = convergence.get();
        in.field_codes = kFields;
        return backend::launch_assemble_turbid_static_physiology(in);
    }

    // Static storage keeps the codes alive for as long as a launch description may point at them.
    static constexpr std::uint8_t kFields[] = {7, 8, 9, 10};
    // Declared before the scene so that, even if TearDown does not run, members are destroyed in
    // the order the scene needs: scene first, context last.
    std::unique_ptr<OptiXContext> context_;
    std::unique_ptr<orvik::test::TurbidStateScene> scene_;
};

// At the reference temperature, so that the leaf's rates are its 25 degC ones.
StaticPhysiologyOwnerParameters reference_owner(std::uint8_t formulation) {
    // Formulation 1 picks the Farquhar fixture and every other value the Scope one; the tests pass
    // 1 and 0.
    StaticPhysiologyOwnerParameters o =
        formulation == 1 ? orvik::test::farquhar_static_owner() : orvik::test::scope_static_owner();
    // 298.15 K is 25 degC. Both leaves get it, so expected values can be written from the
    // fixture's 25 degC parameters without a temperature correction.
    o.temperature_sunlit = o.temperature_shaded = 298.15f;
    return o;
}

// With a limit of zero the solver's loop has nothing to do, so the output shows the starting point
// itself. Lit and dark samples must then agree, although half of them absorb 800 umol m-2 s-1.
TEST_F(StaticPhysiology, WithoutIterationsAFarquharLeafStaysAtItsStartAndConvergesNowhere) {
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    const StaticPhysiologyRequest q = request(token, {reference_owner(1)}, 0);
    const OwnedDeviceBuffer planes = on_device(std::vector<float>(32 * kSamples, 0.0f));
    // Filled with 7, which the test does not expect back: a final 0 can then only come from the
    // kernel writing each word, not from a buffer left as it was.
    const OwnedDeviceBuffer convergence = on_device(std::vector<std::uint32_t>(kSamples, 7));
    const backend::TurbidStaticPhysiologyLaunchResult r = launch(token, q, planes, convergence);
    ASSERT_EQ(r.groups.size(), 1u);
    // Support counts the owner's samples whether or not they converged, so it is 12 here beside a
    // converged count of 0.
    EXPECT_EQ(r.groups[0].support, kSamples);
    EXPECT_EQ(r.groups[0].converged, 0u);
    EXPECT_EQ(r.formulation, std::vector<std::uint8_t>{1});
    EXPECT_EQ(from_device<std::uint32_t>(convergence, kSamples), std::vector<std::uint32_t>(kSamples, 0));
    const std::vector<float> out = from_device<float>(planes, 32 * kSamples);
    for (std::uint32_t s = 0; s < kSamples; ++s) {
        for (const std::uint32_t an : {kSunlitAn, kShadedAn}) {
            EXPECT_FLOAT_EQ(out[an * kSamples + s], -1.0f) << s;                     // -rd25
            EXPECT_FLOAT_EQ(out[(an + 1) * kSamples + s], 0.01f) << s;               // g0
            // For the 400 of CO2 this gives a starting Ci of 280, the same for both leaves.
            EXPECT_FLOAT_EQ(out[(an + 2) * kSamples + s], 0.7f * 400.0f) << s;       // 0.7 CO2
        }
    }
}

TEST_F(StaticPhysiology, TheKernelKeepsTheLeafModelsEdgeCases) {
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    // Plane 26, the shaded leaf's fluorescence yield. The shaded leaf is dark in each sample, so
    // sample 0 is enough to read.
    const std::uint32_t phi_f = kShadedAn + 3;
    // A Scope leaf past its iteration limit (which only the request
    // validation refuses) reports NaN and no convergence; a dark Farquhar
    // leaf fluoresces at the base yield, scaled by its quantum yield.
    const struct {
        // The word chooses the check below: 0 expects NaN in the shaded photosynthesis, 3 expects
        // the base fluorescence yield.
        const char* name;
        StaticPhysiologyOwnerParameters owner;
        std::uint32_t iterations;
        std::uint32_t word;
    } cases[] = {
        {"scope past its limit", reference_owner(0), 101, 0},
        {"dark farquhar", reference_owner(1), 50, 3},
    };
    for (const auto& c : cases) {
        const OwnedDeviceBuffer planes = on_device(std::vector<float>(32 * kSamples, 0.0f));
        const OwnedDeviceBuffer convergence = on_device(std::vector<std::uint32_t>(kSamples, 7));
        launch(token, request(token, {c.owner}, c.iterations), planes, convergence);
        const std::vector<float> out = from_device<float>(planes, 32 * kSamples);
        EXPECT_EQ(from_device<std::uint32_t>(convergence, kSamples)[0], c.word) << c.name;
        if (c.word == 0) {
            // NaN compares unequal even to itself, so an equality check could not express this.
            EXPECT_TRUE(std::isnan(out[kShadedAn * kSamples])) << c.name;
        } else {
            // The base yield 0.01 belongs to a quantum yield of 0.03 and scales in proportion:
            // 0.06 would give 0.02.
            EXPECT_NEAR(out[phi_f * kSamples], 0.01f * c.owner.quantum_yield / 0.03f, 1e-7f) << c.name;
        }
    }
}

// One owner holds both dark samples that settle and lit ones that do not. A rule content with some
// convergence in the group would accept it; the hook must ask for all 12. The kernel is launched
// directly first, to prove that the split is really there, and then the hook is run on the same
// request.
TEST_F(StaticPhysiology, OneConvergedSampleDoesNotHideTheOthersOfItsOwner) {
    build_process_scene();
    // Two iterations settle a dark leaf (Ci goes to the CO2 and stays) but
    // not a lit one at this tolerance.
    const TurbidStateToken token = radiate(half_lit_planes(1500.0f));
    const StaticPhysiologyRequest q = request(token, {orvik::test::farquhar_static_owner()}, 2, 1e-6f);
    {
        // The inner scope frees these two buffers before the hook allocates its own.
        const OwnedDeviceBuffer planes = on_device(std::vector<float>(32 * kSamples, 0.0f));
        const OwnedDeviceBuffer convergence = on_device(std::vector<std::uint32_t>(kSamples, 0));
        const backend::TurbidStaticPhysiologyLaunchResult r = launch(token, q, planes, convergence);
        ASSERT_EQ(r.groups.size(), 1u);
        // Samples 0 to 5 settle and 6 to 11 do not, so the owner reports 6 of 12.
        EXPECT_EQ(r.groups[0].converged, kSamples / 2);
    }
    // A copy of the store and not a reference: a reference would follow a change made by the
    // failed run, and the comparison below would then prove nothing.
    const TurbidStateStore before = scene_->turbid_tables().states;
    EXPECT_EQ(outcome([&] { orvik::optix::run_turbid_static_physiology(*scene_, scene_->domain(), q, token); }),
              kNotConverged);
    EXPECT_EQ(scene_->turbid_tables().states.find(token.state_id)->token.stage,
              before.find(token.state_id)->token.stage);

    // With room to iterate every sample converges and the state is staged.
    const StaticPhysiologyRequest settled = request(token, {orvik::test::farquhar_static_owner()});
    // Same owner, source and scene as the refused run, with only the limit and tolerance back at
    // 50 and 1e-4, so those two alone decide between error and result.
    const orvik::optix::OptixStagedTurbidState staged =
        orvik::optix::run_turbid_static_physiology(*scene_, scene_->domain(), settled, token);
    ASSERT_EQ(staged.groups.size(), 1u);
    EXPECT_EQ(staged.groups[0].converged, kSamples);
    EXPECT_EQ(staged.groups[0].instance_id, scene_->domain().pool.owners[0].instance_id);
    EXPECT_EQ(staged.token.stage, static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology));
    // The result keeps the state id of its radiation source, which is why the radiation token
    // finds it in the staged store.
    EXPECT_EQ(staged.store.find(token.state_id)->formulation, std::vector<std::uint8_t>{1});
}

TEST_F(StaticPhysiology, TheRunRefusesASourceOfAnotherStageBeforeAnyDeviceWork) {
    build_process_scene();
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    TurbidStateToken physiology = token;
    // Only the stage differs from a token that would be accepted, so the refusal can come from
    // nothing else. The request itself still carries the radiation token.
    physiology.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology);
    // Clears the calls made while building the scene and the state, so the count below covers the
    // run alone.
    emu::reset();
    EXPECT_EQ(outcome([&] {
                  orvik::optix::run_turbid_static_physiology(
                      *scene_, scene_->domain(), request(token, {orvik::test::farquhar_static_owner()}), physiology);
              }),
              "invalid: OptiX StaticPhysiology requires a compatible radiation token");
    EXPECT_EQ(emu::call_count("cudaMalloc"), 0u);
}

TEST_F(StaticPhysiology, AnOwnerWithoutSamplesStillReportsItsFormulation) {
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    // Owner 0 drew no sample; owner 1 holds them all.
    const OwnedDeviceBuffer offsets = on_device(std::vector<std::uint64_t>{0, 0, kSamples});
    const StaticPhysiologyRequest q = request(token, {reference_owner(1), reference_owner(0)});
    const OwnedDeviceBuffer planes = on_device(std::vector<float>(32 * kSamples, 0.0f));
    const OwnedDeviceBuffer convergence = on_device(std::vector<std::uint32_t>(kSamples, 0));
    const backend::TurbidStaticPhysiologyLaunchResult r = launch(token, q, planes, convergence, offsets.get());
    // One word per owner in request order. Owner 0 still gives its 1, so the word cannot depend on
    // a sample having been solved for that owner.
    EXPECT_EQ(r.formulation, (std::vector<std::uint8_t>{1, 0}));
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].support, 0u);
    EXPECT_EQ(r.groups[0].converged, 0u);
    EXPECT_EQ(r.groups[1].support, kSamples);
    EXPECT_EQ(r.groups[1].converged, kSamples);
    // Every sample was solved by the Scope owner: a dark leaf respires at rd25.
    EXPECT_NEAR(from_device<float>(planes, 32 * kSamples)[kShadedAn * kSamples], -1.0f, 1e-4f);
}

TEST_F(StaticPhysiology, TheLauncherRefusesWhatItCannotRunBeforeAnyDeviceWork) {
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    const OwnedDeviceBuffer planes = on_device(std::vector<float>(32 * kSamples, 0.0f));
    const OwnedDeviceBuffer convergence = on_device(std::vector<std::uint32_t>(kSamples, 0));
    const std::string invalid = "invalid: invalid OptiX resident Turbid static physiology inputs";
    StaticPhysiologyRequest foreign = request(token, {reference_owner(1)});
    foreign.owners[0].formulation = 2;  // a word the kernel reports but no owner may carry
    StaticPhysiologyRequest short_table = request(token, {reference_owner(1)});
    // One owner but no CO2 entry: the environment tables must match the owners in length.
    short_table.co2.clear();
    const StaticPhysiologyRequest plain = request(token, {reference_owner(1)});
    // Holds no allocation, so its address stands for a missing output.
    const OwnedDeviceBuffer none;
    // The rows refer to the requests and buffers above instead of copying them, so those locals
    // must outlive the table.
    const struct {
        const char* name;
        const StaticPhysiologyRequest& q;
        const OwnedDeviceBuffer& planes;
        std::string expected;
    } cases[] = {
        {"foreign formulation", foreign, planes,
         "runtime: OptiX static physiology native formulation identity mismatch. No fallback was performed."},
        {"short environment", short_table, planes, invalid},
        {"no output", plain, none, invalid},
    };
    for (const auto& c : cases) {
        // Each case starts its own count, so an allocation made for one row is not charged to the
        // next.
        emu::reset();
        EXPECT_EQ(outcome([&] { launch(token, c.q, c.planes, convergence); }), c.expected) << c.name;
        // The two input refusals must come before the first allocation; the formulation mismatch
        // is judged by its text alone.
        if (c.expected == invalid) {
            EXPECT_EQ(emu::call_count("cudaMalloc"), 0u) << c.name;
        }
    }
}

// Walks through the run in order and breaks it at one call after another. The prefix names the
// step that failed, which ties the table to the order of device calls: adding, removing or moving
// an allocation, copy or clear shifts the numbers of the rows after it.
TEST_F(StaticPhysiology, DeviceFailuresOfTheRunLeaveNoBufferAndNoState) {
    build_process_scene();
    const TurbidStateToken token = radiate(half_lit_planes(800.0f));
    const StaticPhysiologyRequest q = request(token, {orvik::test::farquhar_static_owner()});
    const struct {
        const char* kind;
        // How many calls of this kind succeed first: 0 fails the first one. For cudaMalloc, 0 and
        // 1 are the hook's two outputs, 2 to 8 the launcher's seven buffers and 9 the reduction.
        // For cudaMemcpy, 0 to 5 are the six uploads and 6 the download.
        int after;
        std::string prefix;
    } cases[] = {
        {"cudaMalloc", 0, "runtime: OptiX resident Turbid radiation: state allocation failed: "},
        {"cudaMalloc", 1, "runtime: OptiX resident Turbid radiation: convergence allocation failed: "},
        {"cudaMemset", 0, "runtime: OptiX resident Turbid radiation: state clear failed: "},
        {"cudaMalloc", 2, "runtime: CUDA Turbid static physiology: cudaMalloc failed: "},
        {"cudaMalloc", 8, "runtime: CUDA Turbid static physiology: cudaMalloc failed: "},
        {"cudaMemcpy", 0, "runtime: CUDA Turbid static physiology: owner parameters upload failed: "},
        {"cudaMemcpy", 5, "runtime: CUDA Turbid static physiology: vapor pressure upload failed: "},
        {"cudaMemset", 1, "runtime: CUDA Turbid static physiology: formulation clear failed: "},
        {"cudaLaunchKernel", 0, "runtime: CUDA Turbid static physiology: kernel launch failed: "},
        {"cudaMemcpy", 6, "runtime: CUDA Turbid static physiology: formulation download failed: "},
        {"cudaMalloc", 9, "runtime: CUDA Turbid state reduction: cudaMalloc failed: "},
    };
    // Taken once the scene and the source state exist, so their buffers count as live before and
    // after each case.
    const std::uint64_t live = emu::live_allocations().first;
    for (const auto& c : cases) {
        // Restarts the call counts, so that `after` is counted from the beginning of this run.
        emu::reset();
        emu::fail_next(c.kind, c.after);
        const std::string got =
            outcome([&] { orvik::optix::run_turbid_static_physiology(*scene_, scene_->domain(), q, token); });
        // Disarms the failure in case the run ended before reaching it, so it cannot strike a
        // later case.
        emu::reset();
        // True only if the message starts with the prefix; the rest is the runtime's own error
        // text and is left open.
        EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << c.kind << " " << c.after << ": " << got;
        EXPECT_EQ(emu::live_allocations().first, live) << c.kind << " " << c.after;
        // The source must still be at the radiation stage, which also lets the next case use the
        // same token.
        EXPECT_EQ(scene_->turbid_tables().states.find(token.state_id)->token.stage,
                  static_cast<std::uint8_t>(TurbidWorkflowStage::radiation));
    }
}

}  // namespace
