// The CPU joint thermo-physiology: the iteration driver against scripted
// steps, the joint state identifiers, and the solve and publication over a
// Turbid domain that holds a radiation state.
#include "backends/cpu/processes/joint_thermo_physiology.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "physiology/joint_result_checks.h"
#include "physiology/joint_state_ids.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/physiology/turbid_process_stubs.h"
#include "tests/support/expect_error.h"
#include "tests/backends/cpu/scene/embree_box_scene.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvik;
using embree::EmbreeJointThermoPhysiologyResult;
using embree::EmbreeSceneManager;
using embree::JointIterationStatus;
using embree::JointIterationSummary;
using embree::JointStepMode;
using physiology::JointThermoPhysiologyRequest;
using test::outcome;

using orvik::test::kNaN;

// ---- driver ----

// Element steps scripted per call; the log records "T" for a transport,
// "U" and "E" for update and evaluation steps.
struct ScriptedSteps {
    // Handed out in order, one entry per element step, whether the driver asked for an update or
    // an evaluation.
    std::vector<JointIterationStatus> script;
    std::size_t next = 0;
    std::string log;

    // Runs the real driver with a transport that only logs and element steps that return the
    // script. The default tolerances are 0.1 for temperature, 1.0 for energy and 0.01 for
    // physiology, and the scripted values lie on either side of them.
    JointIterationSummary run(std::int32_t n, float tol_t = 0.1f, float tol_e = 1.0f, float tol_p = 0.01f) {
        return embree::run_joint_iterations(
            n, tol_t, tol_e, tol_p, [&] { log += 'T'; },
            [&](JointStepMode mode) {
                log += mode == JointStepMode::update ? 'U' : 'E';
                // at() throws once the script runs out, so a driver that takes a step too many
                // fails the test instead of reading past the end.
                return script.at(next++);
            });
    }
};

// The arguments are not in field order: converged comes second in the record. The element ids are
// id, id + 10 and id + 20 for temperature, energy and physiology, so a reported id tells both the
// measure and the step it came from.
JointIterationStatus status(float dt, float de, float dp, std::uint8_t converged = 1, std::uint64_t id = 1) {
    return {dt, converged, de, dp, id, id + 10, id + 20};
}

TEST(JointIterations, PassesVerificationsAndFinalEvaluations) {
    struct Case {
        const char* name;
        std::vector<JointIterationStatus> script;
        std::int32_t n;
        std::string log;
        std::uint8_t converged;
        std::int32_t iterations;
    };
    // In the first case the update's own energy and physiology measures, 5.0 and 1.0, do not keep
    // it from being verified. In the third and fourth the pass limit is reached without a
    // verification, so the closing TE only measures the final state: converged stays 0 even where
    // that evaluation reports zeros.
    const std::vector<Case> cases = {
        {"verified in the first pass", {status(0.05f, 5.0f, 1.0f), status(0, 0.5f, 0.0f)}, 5, "TUTE", 1, 1},
        {"a failed verification's transport serves the next pass",
         {status(0.05f, 5.0f, 1.0f), status(0, 2.0f, 0.0f), status(0.01f, 0, 0), status(0, 0.5f, 0.005f)},
         5,
         "TUTEUTE",
         1,
         2},
        {"an unconverged side is never verified",
         {status(0.0f, 0, 0, 0), status(0.0f, 0, 0, 0), status(0, 7, 0)},
         2,
         "TUTUTE",
         0,
         2},
        {"NaN temperature change fails the tolerance", {status(kNaN, 0, 0), status(0, 0, 0)}, 1, "TUTE", 0, 1},
        {"the limit after a failed verification needs no final evaluation",
         {status(0.0f, 0, 0), status(0, 2.0f, 0.0f)},
         1,
         "TUTE",
         0,
         1},
        {"NaN physiology fails the verification", {status(0.0f, 0, 0), status(0, 0, kNaN)}, 1, "TUTE", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSteps steps{c.script};
        const JointIterationSummary s = steps.run(c.n);
        EXPECT_EQ(steps.log, c.log);
        // Together with at() in the script this pins the number of steps: too many throw, too few
        // leave entries over.
        EXPECT_EQ(steps.next, c.script.size());
        EXPECT_EQ(s.converged, c.converged);
        EXPECT_EQ(s.iterations, c.iterations);
        EXPECT_EQ(s.temperature_change_history.size(), std::size_t(c.iterations));
    }
}

TEST(JointIterations, AVerificationReplacesOnlyTheEnergyAndPhysiologyMeasures) {
    // The entries carry ids 3 and 7 to tell the sources apart. Temperature keeps 0.05 and element
    // 3 from the update, while energy and physiology take 0.5, 0.002 and the elements 7 + 10 = 17
    // and 7 + 20 = 27 from the evaluation.
    ScriptedSteps steps{{status(0.05f, 5.0f, 1.0f, 1, 3), status(0.0f, 0.5f, 0.002f, 1, 7)}};
    const JointIterationSummary s = steps.run(4);
    ASSERT_EQ(s.converged, 1);
    EXPECT_EQ(s.temperature_change_history, std::vector<float>{0.05f});
    EXPECT_EQ(s.energy_residual_history, std::vector<float>{0.5f});
    EXPECT_EQ(s.physiology_change_history, std::vector<float>{0.002f});
    EXPECT_EQ(s.max_temperature_change, 0.05f);
    EXPECT_EQ(s.worst_temperature_element, 3u);
    EXPECT_EQ(s.worst_energy_element, 17u);
    EXPECT_EQ(s.worst_physiology_element, 27u);
}

// ---- side solves ----

TEST(JointElementSide, EnergyOnlyEvaluationClosesOnTheGivenTemperature) {
    JointThermoPhysiologyRequest q =
        test::joint_request({test::joint_element(1, physiology::JointElementRepresentation::mesh, 1)});
    q.ground_heat[0] = 10.0f;
    q.ground_heat_fraction[0] = 0.1f;
    float an = 0.0f, gs = 0.0f;
    // The arguments 400 and the second 300 are the radiation taken up: the checks below expect a
    // net radiation of 700 less the emission. An evaluation hands the given 300 K back unchanged.
    const embree::JointElementSideResult e =
        embree::solve_joint_element_side(q, 0, 300.0f, 400.0f, 0.0f, 300.0f, an, gs, JointStepMode::evaluation);
    EXPECT_EQ(e.temperature, 300.0f);
    EXPECT_EQ(e.temperature_change, 0.0f);
    // About 1.9 * 459.3 = 872.7 at 300 K, which makes the net radiation -172.7 and the ground heat
    // 0.1 * -172.7 + 10 = -7.3.
    const float emitted = 0.95f * 2.0f * 5.6703744e-8f * std::pow(300.0f, 4.0f);
    EXPECT_NEAR(e.emitted_longwave, emitted, 1e-3f);
    EXPECT_NEAR(e.net_radiation, 700.0f - emitted, 1e-3f);
    EXPECT_NEAR(e.sensible_heat, (300.0f - q.air_temperature) * 20.0f, 1e-3f);
    EXPECT_NEAR(e.energy_residual,
                std::fabs(e.net_radiation - e.sensible_heat - e.latent_heat - (0.1f * e.net_radiation + 10.0f)), 1e-3f);

    // An update solves the balance: damping 0.5 goes half way there.
    const embree::JointElementSideResult u =
        embree::solve_joint_element_side(q, 0, 300.0f, 400.0f, 0.0f, 300.0f, an, gs, JointStepMode::update);
    ASSERT_EQ(u.converged, 1);
    float solved_an = 0.0f, solved_gs = 0.0f;
    // Undoes the damping: an update that returned 297 K would stand for a balance at 294 K. The
    // residual evaluated there has to be under 1, which checks the update's solution against the
    // evaluation's own balance.
    const embree::JointElementSideResult at_solution =
        embree::solve_joint_element_side(q, 0, 300.0f + 2.0f * (u.temperature - 300.0f), 400.0f, 0.0f, 300.0f,
                                         solved_an, solved_gs, JointStepMode::evaluation);
    EXPECT_LT(at_solution.energy_residual, 1.0f);
}

TEST(JointElementSide, FarquharPhysiologyChangeIsMeasuredAgainstTheLastStep) {
    JointThermoPhysiologyRequest q =
        test::joint_request({test::joint_element(1, physiology::JointElementRepresentation::mesh, 3)});
    // Passed by reference through both calls below: the first overwrites them with its an and gs,
    // and the second measures its change from there.
    float an = 0.0f, gs = 0.0f;
    const embree::JointElementSideResult first =
        embree::solve_joint_element_side(q, 0, 300.0f, 500.0f, 1500.0f, 350.0f, an, gs, JointStepMode::update);
    EXPECT_EQ(first.physiology_change, 1.0f) << "the previous values start at 0";
    EXPECT_EQ(an, first.an);
    EXPECT_EQ(gs, first.gs);
    // The fifth argument, 1500, is not part of this balance; net radiation is 500 + 350 less the
    // emission.
    EXPECT_NEAR(first.emitted_longwave, 500.0f + 350.0f - first.net_radiation, 1e-3f);
    const embree::JointElementSideResult again = embree::solve_joint_element_side(
        q, 0, first.temperature, 500.0f, 1500.0f, 350.0f, an, gs, JointStepMode::evaluation);
    EXPECT_EQ(again.physiology_change,
              std::max(embree::relative_change(again.gs, first.gs), embree::relative_change(again.an, first.an)));
}

// ---- identifiers ----

TEST(JointStateIds, DrawsAreDistinctAcrossThreads) {
    physiology::JointStateIdCounter counter;
    constexpr int kThreads = 8, kDraws = 2000;
    // Sized before the threads start, so each one appends to its own vector and they compete for
    // the counter alone.
    std::vector<std::vector<std::uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(counter.draw());
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
    // 8 * 2000 = 16000 distinct values with 1 as the smallest and 16000 as the largest leave no
    // gap and no repeat; a lost increment would shrink the set.
    EXPECT_EQ(all.size(), std::size_t(kThreads * kDraws));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), std::uint64_t(kThreads * kDraws));
}

TEST(JointStateIds, TheEndsOfTheSpaceAreNeverHandedOut) {
    const std::string exhausted = "overflow: joint state identifier space exhausted";
    // Starts one below the largest value. The draws give that value, a refusal at the maximum, a
    // refusal at the wrapped 0 and then 1, so a refused draw still moves the counter on.
    physiology::JointStateIdCounter last(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(last.draw(), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(outcome([&] { last.draw(); }), exhausted);
    EXPECT_EQ(outcome([&] { last.draw(); }), exhausted) << "the wrapped counter draws 0";
    EXPECT_EQ(last.draw(), 1u);
}

// ---- Turbid owners ----

namespace turbid_joint {

using physiology::JointElementRepresentation;
using turbid::TurbidWorkflowStage;

// Two vegetation boxes (instances 0 and 1, both medium 0) and the cube
// domain of 16 samples in the first, optionally holding a radiation state.
struct TurbidJointScene {
    test::EmbreeBoxScene box;
    std::uint64_t domain_id = 0;

    explicit TurbidJointScene(bool with_radiation = true) {
        // The order matters: the boxes are built before the domain is sampled in them, and the
        // domain is committed before publish looks it up.
        box.add_box({0, 0, 0}, {1, 1, 1}, 0);
        box.add_box({3, 0, 0}, {4, 1, 1}, 0);
        box.material_medium_ids = {0};
        box.media = {test::spherical_vegetation(1.0f)};
        box.spectral_params = {0.1f};
        box.band_count = 1;
        box.build();
        // A copy of the registry; the scene gets the new domain only with the commit below.
        // publish treats the state store the same way.
        turbid::TurbidDomainRegistry staged = scene().turbid_tables().domains;
        domain_id = test::build_cube_domain(staged, &embree::run_turbid_sampling);
        scene().commit_turbid_domains(staged, staged.domain_ids());
        if (with_radiation) publish(TurbidWorkflowStage::radiation);
    }

    EmbreeSceneManager& scene() { return box.scene(); }
    const turbid::TurbidDomain& domain() { return scene().turbid_tables().domains.find(domain_id); }

    void publish(TurbidWorkflowStage stage) {
        const std::uint64_t n = domain().pool.samples.size();
        turbid::TurbidStateInput input = test::turbid_state_input(n);
        input.stage = static_cast<std::uint8_t>(stage);
        input.spectrum = test::turbid_spectrum(n);
        turbid::TurbidStateStore store = scene().turbid_tables().states;
        store.publish(domain(), std::move(input));
        scene().commit_turbid_states(store);
    }

    // One element per listed (owner, instance), Farquhar or energy-only.
    JointThermoPhysiologyRequest request(std::vector<std::pair<std::uint32_t, std::int32_t>> owners = {{0, 0}},
                                         std::uint8_t mode = 3) {
        // Elements are numbered from 1. Each pair gives the owner's index in the domain and the
        // box instance that stands for it.
        std::vector<physiology::JointElement> elements;
        for (std::size_t i = 0; i < owners.size(); ++i) {
            elements.push_back(test::joint_element(i + 1, JointElementRepresentation::turbid, mode, owners[i].first));
        }
        JointThermoPhysiologyRequest q = test::joint_request(elements);
        for (std::size_t i = 0; i < owners.size(); ++i) {
            q.domain_ids[i] = domain_id;
            q.transport_medium_ids[i] = 0;
            q.transport_instance_ids[i] = owners[i].second;
        }
        q.max_iterations = 60;
        q.rays_per_element = 8;
        q.max_depth = 4;
        q.energy_tolerance = 1.0f;
        // Has to follow the edits above, so that the fingerprint is taken from the request as
        // filled in here.
        test::refingerprint(q);
        return q;
    }

    // Solves without publishing, so a test can solve again on the same radiation state. Only a
    // converged result is checked; a test that needs convergence has to assert it itself.
    EmbreeJointThermoPhysiologyResult solve_and_check(const JointThermoPhysiologyRequest& q) {
        EmbreeJointThermoPhysiologyResult r = embree::run_joint_thermo_physiology(scene(), q);
        if (r.publication.converged != 0) {
            // A state id of 0 means that no Turbid state was derived, as in a run of mesh elements
            // only; the last two arguments tell the checker so.
            const bool has_states = r.first_token.state_id != 0;
            process::validate_joint_result(q, r.publication, r.thermal, scene().n_primitives(),
                                           std::uint64_t(scene().num_instances()), r.staged_store,
                                           scene().turbid_tables().domains, has_states, has_states);
        }
        return r;
    }

    // Solves and publishes, and returns ok or the kind and text of the error. An error in the
    // solve skips the publication.
    std::string run(const JointThermoPhysiologyRequest& q) {
        return outcome([&] {
            EmbreeJointThermoPhysiologyResult r = solve_and_check(q);
            scene().publish_joint_result(r);
        });
    }

    // Returned by value, so counters taken before a step keep their numbers for the comparison
    // after it.
    turbid::TurbidStateCounters counters() { return scene().turbid_state_residency().counters; }
};

TEST(JointTurbid, AConvergedSolveDerivesAStaticPhysiologyState) {
    for (const std::uint8_t mode : {std::uint8_t{3}, std::uint8_t{1}}) {
        SCOPED_TRACE(mode == 3 ? "Farquhar owner" : "energy-only owner");
        TurbidJointScene s;
        const JointThermoPhysiologyRequest q = s.request({{0, 0}}, mode);
        EmbreeJointThermoPhysiologyResult r = s.solve_and_check(q);
        ASSERT_EQ(r.publication.converged, 1);
        ASSERT_EQ(r.publication.turbid_state_tokens.size(), 1u);
        const physiology::JointTurbidTokenEntry& entry = r.publication.turbid_state_tokens[0];
        EXPECT_EQ(entry.domain_id, s.domain_id);
        EXPECT_EQ(entry.token.stage, std::uint8_t(TurbidWorkflowStage::static_physiology));
        EXPECT_EQ(entry.token.scientific_fingerprint, q.environment_fingerprint);
        EXPECT_EQ(entry.token.workflow_revision, 4u);
        EXPECT_EQ(r.first_token, entry.token);
        const turbid::TurbidState* derived = r.staged_store.find(entry.token.state_id);
        ASSERT_NE(derived, nullptr);
        // An energy-only owner carries the byte of "no Farquhar model".
        EXPECT_EQ(derived->formulation, std::vector<std::uint8_t>{mode == 3 ? q.formulation[0] : std::uint8_t{255}});
        EXPECT_EQ(derived->sunlit.field(turbid::TurbidStateField::temperature)[0], r.publication.temperature_sunlit[0]);
        EXPECT_EQ(derived->p_sun[0], q.sunlit_fraction[0]);
        EXPECT_GT(r.publication.absorbed_longwave[0], 0.0f);

        // Taken after the solve, so the increments of one belong to the publication alone.
        const turbid::TurbidStateCounters before = s.counters();
        s.scene().publish_joint_result(r);
        const turbid::TurbidStateCounters after = s.counters();
        EXPECT_EQ(after.generation_count, before.generation_count + 1);
        EXPECT_EQ(after.commit_count, before.commit_count + 1);
        EXPECT_EQ(s.scene().turbid_tables().states.indexed_state_id(s.domain_id), entry.token.state_id);
        EXPECT_EQ(s.scene().joint_publication().joint_state_id, r.publication.joint_state_id);

        // Publishing made a static physiology state the domain's indexed one in place of the
        // radiation state, so the same request no longer finds what it starts from.
        EXPECT_EQ(s.run(q), "invalid: joint Turbid state requires resident radiation")
            << "the domain's latest state is the derived one";
    }
}

TEST(JointTurbid, AMeshRunLeavesTheSceneTurbidStatesAlone) {
    TurbidJointScene s;
    JointThermoPhysiologyRequest q = test::joint_request({test::joint_element(1, JointElementRepresentation::mesh, 1)});
    q.max_iterations = 60;
    q.energy_tolerance = 1.0f;
    const std::uint64_t indexed = s.scene().turbid_tables().states.indexed_state_id(s.domain_id);
    const turbid::TurbidStateCounters before = s.counters();
    // Arms a failure on the path that commits derived Turbid states. The publication below
    // succeeds all the same, which shows that a mesh run does not enter that path.
    s.scene().set_turbid_commit_failure("derived_prune_stage");
    EmbreeJointThermoPhysiologyResult r = s.solve_and_check(q);
    ASSERT_EQ(r.publication.converged, 1);
    EXPECT_EQ(r.staged_store.size(), 0u) << "nothing of the scene's store is staged";
    s.scene().publish_joint_result(r);
    EXPECT_EQ(s.scene().turbid_tables().states.indexed_state_id(s.domain_id), indexed);
    EXPECT_EQ(s.counters().generation_count, before.generation_count);
    EXPECT_EQ(s.counters().commit_count, before.commit_count);
    // The surface temperatures are still published, one per primitive of the scene, though no
    // Turbid state has moved.
    EXPECT_EQ(s.scene().primitive_inputs().primitive_temperatures().size(), s.scene().n_primitives());
    EXPECT_EQ(s.scene().joint_publication().joint_state_id, r.publication.joint_state_id);
}

TEST(JointTurbid, RefusesDomainsAndOwnersItCannotDeriveFor) {
    struct Case {
        const char* name;
        bool with_radiation;
        std::vector<std::pair<std::uint32_t, std::int32_t>> owners;
        std::string error;
    };
    // The domain has owner 0 only, so index 1 is out of range. The repeated owner comes with
    // instances 0 and 1, which shows that the owner index decides and not the pair.
    const std::vector<Case> cases = {
        {"no state", false, {{0, 0}}, "invalid: joint Turbid state requires resident radiation"},
        {"an owner beyond the domain", true, {{1, 0}}, "invalid: joint Turbid owner index is invalid or duplicated"},
        {"one owner twice", true, {{0, 0}, {0, 1}}, "invalid: joint Turbid owner index is invalid or duplicated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurbidJointScene s(c.with_radiation);
        const turbid::TurbidStateCounters before = s.counters();
        EXPECT_EQ(s.run(s.request(c.owners)), c.error);
        EXPECT_EQ(s.counters().generation_count, before.generation_count);
        EXPECT_EQ(s.scene().joint_publication().joint_state_id, 0u);
    }
    TurbidJointScene s;
    JointThermoPhysiologyRequest q = s.request();
    // The scene holds a single domain, so no domain has this id. Radiation is present, so the
    // refusal is about the handle and not about a missing state.
    q.domain_ids[0] = s.domain_id + 1;
    EXPECT_EQ(s.run(q),
              "invalid: Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

TEST(JointTurbid, OneSidedOwnersAbsorbOnTheirTopFaceOnly) {
    // Prescribed owners keep their temperatures, so both runs trace the
    // same radiation field.
    TurbidJointScene s;
    float absorbed[2] = {};
    for (int sides = 1; sides <= 2; ++sides) {
        // Nothing is published in this loop, so the second round starts from the same radiation
        // state as the first.
        JointThermoPhysiologyRequest q = s.request({{0, 0}}, 0);
        q.sidedness[0] = float(sides);
        const EmbreeJointThermoPhysiologyResult r = s.solve_and_check(q);
        absorbed[sides - 1] = r.publication.absorbed_longwave[0];
    }
    EXPECT_GT(absorbed[0], 0.0f);
    // The bound is 1.5 and not 2 because the two faces need not receive equal shares.
    EXPECT_GT(absorbed[1], 1.5f * absorbed[0]);
}

TEST(JointTurbid, AFailedPublicationLeavesTheSceneAndARetryPublishes) {
    for (const std::string stage : {"derived_prune_stage", "joint_before_publish"}) {
        SCOPED_TRACE(stage);
        TurbidJointScene s;
        const JointThermoPhysiologyRequest q = s.request();
        const std::uint64_t indexed = s.scene().turbid_tables().states.indexed_state_id(s.domain_id);
        const turbid::TurbidStateCounters before = s.counters();
        const std::uint64_t revision = s.scene().primitive_inputs().process_field_revision();

        s.scene().set_turbid_commit_failure(stage);
        EXPECT_EQ(s.run(q), "runtime: Injected Embree Turbid commit failure: " + stage);
        // The checks from here on cover both halves of a publication, the Turbid states with their
        // counters and the temperatures with the instance thermal state: a failure at either stage
        // must leave both as they were.
        EXPECT_EQ(s.scene().turbid_tables().states.indexed_state_id(s.domain_id), indexed);
        EXPECT_EQ(s.counters().generation_count, before.generation_count);
        EXPECT_EQ(s.counters().commit_count, before.commit_count);
        EXPECT_EQ(s.scene().joint_publication().joint_state_id, 0u);
        EXPECT_TRUE(s.scene().primitive_inputs().primitive_temperatures().empty());
        EXPECT_EQ(s.scene().primitive_inputs().process_field_revision(), revision);
        EXPECT_TRUE(s.scene().primitive_inputs().instance_turbid_thermal_state().emissivity.empty());

        // The same request goes through without anything being disarmed, so an armed failure fires
        // once. It also needs the radiation state to be indexed still, which the failed attempt
        // must not have replaced.
        EXPECT_EQ(s.run(q), "ok");
        EXPECT_NE(s.scene().joint_publication().joint_state_id, 0u);
        EXPECT_EQ(s.scene().primitive_inputs().primitive_temperatures().size(), s.scene().n_primitives());
        EXPECT_EQ(s.scene().primitive_inputs().instance_turbid_thermal_state().emissivity[0], q.emissivity[0]);
    }
}

}  // namespace turbid_joint

}  // namespace
