/*
 * Checks what the joint result validation accepts and refuses before commit, and that each
 * injected fault meets an exact message. A JointRun builds a request, a converged result, staged
 * arrays and, for Turbid elements, a published state that together pass validation. A test then
 * spoils one part, through a numbered fault kind or by editing a field, and compares the outcome
 * text. Since several checks could object to the same run, the expected message also pins down
 * which check speaks first. Runs are changed in place, so the table-driven tests build a new one
 * for every case.
 */
#include "physiology/joint_result_checks.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/domain_registry.h"
#include "turbid/state_store.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::process::inject_joint_result_fault;
using orvik::process::validate_joint_result;
using orvik::test::joint_element;
using orvik::test::joint_request;
using orvik::test::joint_result;
using orvik::test::joint_staged;
using orvik::test::outcome;
using orvik::test::refingerprint;
using namespace orvik::turbid;

using orvik::test::kMesh;
using orvik::test::kStaleStateToken;
using orvik::test::kTerrain;
using orvik::test::kTurbid;
// Valid primitive indices are 0 to 3, and the element fixtures below use that whole range. Tests
// use the constant itself, 4, as the first index outside the scene.
constexpr std::uint64_t kJointPrimitives = 4;
// Valid instance indices are 0 and 1. The count also serves as the modulus that assigns instances
// to Turbid elements, so changing it moves which elements share an instance.
constexpr std::uint64_t kJointInstances = 2;

// Messages built here mean that validation rejected the result. The last test of this file
// compares this prefix with what the production helper throws, so the two cannot drift apart
// unnoticed.
std::string precommit(const std::string& reason) {
    return "runtime: native joint result failed pre-commit validation: " + reason;
}

// For refusals by the fault injector, which lack the pre-commit prefix. The difference shows
// whether a fault could not be applied at all or was applied and then caught.
std::string refused(const std::string& message) { return "runtime: " + message; }

// A request, its converged result with the staged thermal arrays, and the
// Turbid side: a one-owner domain whose static-physiology state the result
// would publish. Without Turbid elements nothing is staged.
struct JointRun {
    orvik::test::FakeSampler fake;
    TurbidDomainRegistry domains;
    TurbidStateStore store;
    std::uint64_t domain_id = 0;
    JointThermoPhysiologyRequest q;
    JointThermalPublication r;
    JointStagedThermalArrays staged;
    // The token as the store returned it, held apart from the entry in r so that a test can alter
    // that entry. It stays default-constructed when the request has no Turbid element.
    TurbidStateToken staged_token;
    // Supplies both trailing flags of validate_joint_result. Tests flip it to make the flags
    // disagree with the elements.
    bool has_turbid_values = false;

    // Builds the domain even when no element is Turbid, so a registered domain without a published
    // state is part of the passing mesh-only baseline.
    explicit JointRun(std::vector<JointElement> elements) : q(joint_request(std::move(elements))) {
        orvik::test::BoundaryRequest request(1, orvik::test::cube());
        TurbidDomainRequestView v = request.view();
        v.domain_key = 1;
        v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, 6, 1);
        v.sampling_revision = 1;
        domain_id = domains.build_or_update(v, fake.sampler()).domain_id;
        // Leaves primitives 0 and 1 to the mesh elements, so terrain and mesh write to separate
        // slots unless a test makes them collide.
        q.terrain_primitive_indices = {2, 3};
        for (std::size_t i = 0; i < q.elements.size(); ++i) {
            if (!q.elements[i].is(kTurbid)) continue;
            q.domain_ids[i] = domain_id;
            // The instance follows the element's position, not a running count of Turbid elements.
            // Position 1 gets 1 % 2 = 1, and position 3 also gets 3 % 2 = 1, which the shared-slot
            // test relies on.
            q.transport_instance_ids[i] = static_cast<std::int32_t>(i % kJointInstances);
        }
        // Has to come last, because the fingerprint, the result and the state are derived from the
        // domain and instance ids filled in above.
        stage();
    }

    // The result of the request as it now is; a Turbid request also gets
    // its derived state (owner bytes as given, or as the request implies).
    void stage(std::vector<std::uint8_t> owner_formulation = {}) {
        // The fingerprint is renewed before anything reads it: the result is built from q, and the
        // state input below copies the same value. A test that edits q and wants a consistent run
        // must call stage again.
        refingerprint(q);
        r = joint_result(q);
        staged = joint_staged(q, r, kJointPrimitives, kJointInstances);
        bool turbid = false;
        for (std::size_t i = 0; i < q.elements.size(); ++i) {
            if (!q.elements[i].is(kTurbid)) continue;
            turbid = true;
            // The first Turbid element decides the single owner byte; later ones find the list
            // filled and leave it alone. With elements of modes 3 and 0 on owner 0, the byte comes
            // from the mode 3 element.
            if (owner_formulation.empty()) owner_formulation = {joint_effective_formulation(q, i)};
        }
        // A mesh-only run leaves here with no token entry and has_turbid_values still false, which
        // is the combination validation accepts for it.
        if (!turbid) return;
        // The state input is sized by the sample count of the registered domain that it will be
        // published for.
        TurbidStateInput input = orvik::test::turbid_state_input(domains.find(domain_id).pool.samples.size());
        input.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::static_physiology);
        input.formulation = owner_formulation;
        input.scientific_fingerprint = q.environment_fingerprint;
        // Calling stage again publishes a second state for the same domain, after which a token
        // from the first call is refused as stale.
        staged_token = store.publish(domains.find(domain_id), std::move(input));
        // The result was rebuilt above, so the entry has to be added after that and after
        // publishing, once the token exists.
        r.turbid_state_tokens = {{domain_id, staged_token}};
        has_turbid_values = true;
    }

    void inject(unsigned kind) { inject_joint_result_fault(q, r, staged, staged_token, kind); }
    // Being const, it can follow an injection or an edit without altering the run's own members,
    // and some tests call it repeatedly on one run.
    void validate() const {
        validate_joint_result(q, r, staged, kJointPrimitives, kJointInstances, store, domains, has_turbid_values,
                              has_turbid_values);
    }
};

// Element 0 a dynamic Farquhar mesh element on primitive 1, element 1 an
// energy-only terrain element over primitives 2 and 3, element 2 a
// prescribed mesh element on primitive 0.
std::vector<JointElement> mesh_elements(std::uint8_t mode0 = kJointModeFarquhar) {
    // The second and last arguments matter most to the cases: rows 0, 1 and 2 are mesh, terrain
    // and mesh, and the mesh elements sit on primitives 1 and 0. Passing mode 1 turns row 0 into
    // an energy-only element while the layout stays the same.
    return {joint_element(11, kMesh, mode0, 1), joint_element(12, kTerrain, 1), joint_element(13, kMesh, 0, 0)};
}

// Element 0 as above, element 1 a Farquhar Turbid element on owner 0.
std::vector<JointElement> turbid_elements() {
    // The Turbid element sits at index 1, so it uses transport instance 1, and the Turbid cases
    // edit index 1 of the request arrays.
    return {joint_element(11, kMesh, 3, 1), joint_element(21, kTurbid, 3, 0)};
}

// Injects the kind (when given), then validates.
std::string injected_outcome(JointRun& run, int kind) {
    // Injection and validation share one outcome call, so a refusal from either becomes the
    // returned text. If injection throws, validation is not reached. A negative kind skips
    // injection and gives the baseline.
    return outcome([&] {
        if (kind >= 0) run.inject(static_cast<unsigned>(kind));
        run.validate();
    });
}

TEST(JointResultFault, EachKindMeetsItsRefusal) {
    const std::string energy = precommit("dynamic energy identity");
    const std::string phi_f = precommit("phi_f identity");
    const std::string primitives = precommit("primitive thermal publication");
    const std::string instances = precommit("instance thermal publication");
    // Kinds 5, 6, 7 and 26 alter an existing token. This mesh-only result has none, so they stop
    // at injection; the Turbid test further down covers what validation says about them.
    const std::string no_token = refused("cannot inject malformed empty Turbid token");
    struct Case {
        int kind;
        std::string expected;
    };
    // Kind -1 proves that the untouched run passes, without which the refusals would show little.
    // Kinds 29 and 254 are both unknown, one directly after the last known kind and one far beyond
    // it.
    const Case cases[] = {
        {-1, "ok"},
        {0, precommit("non-finite packed state: temperature row 0")},
        {1, precommit("packed state cardinality: an_sunlit")},
        {2, phi_f},
        {3, phi_f},
        {4, "ok"},  // no Turbid tokens to empty
        {5, no_token},
        {6, no_token},
        {7, no_token},
        {8, primitives},
        {9, primitives},
        {10, primitives},
        {11, instances},
        {12, instances},
        {13, instances},
        {14, energy},
        {15, energy},
        {16, energy},
        {17, phi_f},
        {18, phi_f},
        {19, energy},
        {20, energy},
        {21, energy},
        {22, energy},
        {23, refused("cannot inject malformed empty instance temperatures")},
        {24, energy},
        {25, precommit("mesh source temperature")},
        {26, no_token},
        {27, refused("cannot inject malformed Turbid formulation identity")},
        {28, precommit("formulation or fingerprint")},
        {29, refused("unknown joint validation fault")},
        {254, refused("unknown joint validation fault")},
    };
    for (const Case& c : cases) {
        // A new run per kind keeps one corruption from hiding or triggering the message expected
        // for the next.
        JointRun run(mesh_elements());
        EXPECT_EQ(injected_outcome(run, c.kind), c.expected) << "kind " << c.kind;
    }
}

TEST(JointResultFault, PhiFIsCheckedForFarquharElementsOnly) {
    const struct {
        int kind;
        std::string expected;
    } cases[] = {
        {2, "ok"}, {3, "ok"}, {17, "ok"}, {20, precommit("dynamic energy identity")},  // an still blends
    };
    // Mode 1 makes element 0 energy-only. Kinds 2, 3 and 17, refused for the Farquhar element in
    // the test above, now pass, while kind 20 is still refused by the energy identity.
    for (const auto& c : cases) {
        JointRun run(mesh_elements(1));
        EXPECT_EQ(injected_outcome(run, c.kind), c.expected) << "kind " << c.kind;
    }
}

TEST(JointResultFault, RefusesResultsItCannotCorrupt) {
    JointRun empty(mesh_elements());
    // Clearing the temperatures alone makes the injector treat the result as empty. Kind 4,
    // normally harmless here, and the unknown kind 200 get the same refusal, so this check
    // precedes any choice by kind.
    empty.r.temperature.clear();
    for (const unsigned kind : {0u, 4u, 28u, 200u}) {
        EXPECT_EQ(outcome([&] { empty.inject(kind); }), refused("cannot inject malformed empty joint result"));
    }

    // An entry the kind changes that the result does not hold.
    JointRun no_phi_f(mesh_elements());
    // The temperatures stay, so the general emptiness check passes and the refusal comes from the
    // missing array that kind 2 needs.
    no_phi_f.r.phi_f.clear();
    EXPECT_EQ(outcome([&] { no_phi_f.inject(2); }), refused("cannot inject malformed empty joint result"));

    // Kind 25 falls back to the first terrain primitive without a mesh element.
    JointRun terrain({joint_element(12, kTerrain, 1)});
    // This call really corrupts the run. Reusing it below is fine, because both later calls are
    // expected to be refused because of the primitive index, before validation is involved.
    EXPECT_EQ(injected_outcome(terrain, 25), precommit("terrain source temperature"));
    // Index 4 is one past the last of the four primitives, so the injector must test the range
    // before it writes.
    terrain.q.terrain_primitive_indices = {kJointPrimitives};
    EXPECT_EQ(outcome([&] { terrain.inject(25); }), refused("cannot inject malformed primitive temperatures"));
    // With no mesh element and no terrain primitive left, kind 25 has no target, and it reports
    // this with the same message as an index out of range.
    terrain.q.terrain_primitive_indices.clear();
    EXPECT_EQ(outcome([&] { terrain.inject(25); }), refused("cannot inject malformed primitive temperatures"));

    JointRun no_arrays(mesh_elements());
    // Only the staged arrays are emptied; the result stays complete, so these refusals cannot come
    // from the empty-result check.
    no_arrays.staged = {};
    const struct {
        unsigned kind;
        std::string expected;
    } cases[] = {
        {8, "cannot inject malformed empty primitive temperatures"},
        {9, "cannot inject malformed empty primitive emissivities"},
        {11, "cannot inject malformed empty instance temperatures"},
        {12, "cannot inject malformed empty instance sunlit fractions"},
        {25, "cannot inject malformed primitive temperatures"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { no_arrays.inject(c.kind); }), refused(c.expected)) << "kind " << c.kind;
    }
    // Emptied arrays gain one NaN entry instead.
    no_arrays.inject(10);
    // Called outside outcome, so an exception would fail the test. Kind 10 extends the primitive
    // temperatures and kind 13 the shaded instance temperatures, each from 0 entries to 1.
    no_arrays.inject(13);
    EXPECT_EQ(no_arrays.staged.primitive_temperature.size(), 1u);
    EXPECT_EQ(no_arrays.staged.instance_temperature_shaded.size(), 1u);
}

TEST(JointResultFault, FluorescenceFaultsKeepTheBlend) {
    for (const unsigned kind : {17u, 18u}) {
        JointRun run(mesh_elements());
        // Copied before injection, so the blend is compared with the original value even if the
        // fault were to change phi_f itself.
        const float phi_f = run.r.phi_f[0];
        run.inject(kind);
        // The sunlit fraction weights the sunlit side and its complement the shaded side. If s and
        // phi_f were both 0.5, a sunlit value of 2 would need a shaded value of -1: 0.5 * -1 + 0.5
        // * 2 = 0.5.
        const float s = run.r.sunlit_fraction[0];
        // Within the blend tolerance of the validation (2e-5 relative plus
        // 2e-7), so only the range check can notice.
        EXPECT_NEAR((1.0f - s) * run.r.phi_f_shaded[0] + s * run.r.phi_f_sunlit[0], phi_f, 2e-5f * phi_f + 2e-7f)
            << "kind " << kind;
        // Kind 17 puts the out-of-range 2 on the sunlit side and kind 18 on the shaded side; the
        // opposite side compensates.
        EXPECT_EQ(kind == 17 ? run.r.phi_f_sunlit[0] : run.r.phi_f_shaded[0], 2.0f);
    }
}

TEST(JointResultValidation, ChecksTheResultAgainstRequestAndScene) {
    struct Case {
        const char* what;
        std::function<void(JointRun&)> change;
        std::string expected;
    };
    // Row 2 is the prescribed element: the finite and range checks cover it, yet 50 added to its
    // net radiation passes, as the energy identities skip it. A ground heat of 0.4 passes and 1.0
    // fails, so the energy tolerance lies between them. Primitive 3 is the second terrain index,
    // which shows that the terrain check goes beyond the first.
    const Case cases[] = {
        {"fingerprint of another request", [](JointRun& run) { run.r.environment_fingerprint += 2; },
         precommit("formulation or fingerprint")},
        {"fingerprint before a NaN temperature",
         [](JointRun& run) {
             // Kind 0 alone is reported as a non-finite temperature. With both faults present the
             // fingerprint message must win, which fixes the order of the two checks.
             run.inject(28);
             run.inject(0);
         },
         precommit("formulation or fingerprint")},
        {"an energy identity before the primitive publication",
         [](JointRun& run) {
             // Each fault is refused by itself, kind 9 by the primitive publication and kind 14 by
             // the energy identity. Together they show that the identities are tested first.
             run.inject(9);
             run.inject(14);
         },
         precommit("dynamic energy identity")},
        {"the primitive publication before the instance publication",
         [](JointRun& run) {
             // Kind 12 alone fails the instance publication. Kind 25 spoils a primitive that a
             // mesh element names, and its message wins, so primitives are compared with their
             // elements before instances are looked at.
             run.inject(12);
             run.inject(25);
         },
         precommit("mesh source temperature")},
        {"a formulation byte for a non-Farquhar element", [](JointRun& run) { run.r.formulation[1] = 1; },
         precommit("formulation or fingerprint")},
        {"short formulation", [](JointRun& run) { run.r.formulation.pop_back(); },
         precommit("formulation or fingerprint")},
        {"latent heat of the shaded side missing", [](JointRun& run) { run.r.latent_heat_shaded.clear(); },
         precommit("packed state cardinality: latent_heat_shaded")},
        {"infinite sensible heat in row 2", [](JointRun& run) { run.r.sensible_heat[2] = INFINITY; },
         precommit("non-finite packed state: sensible_heat row 2")},
        {"sunlit fraction above 1", [](JointRun& run) { run.r.sunlit_fraction[2] = 1.5f; },
         precommit("sunlit_fraction outside [0, 1] at row 2")},
        {"ground heat the sides do not close on", [](JointRun& run) { run.q.ground_heat[0] = 1.0f; },
         precommit("dynamic energy identity")},
        {"ground heat within the energy tolerance", [](JointRun& run) { run.q.ground_heat[0] = 0.4f; }, "ok"},
        {"a prescribed element is not held to the energy identities",
         [](JointRun& run) { run.r.net_radiation[2] += 50.0f; }, "ok"},
        {"a primitive count other than the scene's", [](JointRun& run) { run.staged.primitive_emissivity.pop_back(); },
         precommit("primitive thermal publication")},
        {"a zero primitive temperature", [](JointRun& run) { run.staged.primitive_temperature[0] = 0.0f; },
         precommit("primitive thermal publication")},
        {"a mesh primitive outside the scene", [](JointRun& run) { run.q.elements[0].local_index = kJointPrimitives; },
         precommit("mesh source temperature")},
        {"a mesh emissivity that is not exactly the request's",
         [](JointRun& run) { run.staged.primitive_emissivity[1] = 0.9500001f; }, precommit("mesh source temperature")},
        {"a terrain primitive left at air temperature",
         [](JointRun& run) { run.staged.primitive_temperature[3] = run.q.air_temperature; },
         precommit("terrain source temperature")},
        {"a negative instance emissivity", [](JointRun& run) { run.staged.instance_emissivity[1] = -0.5f; },
         precommit("instance thermal publication")},
        {"Turbid values without Turbid elements", [](JointRun& run) { run.has_turbid_values = true; },
         precommit("unexpected turbid storage")},
    };
    for (const Case& c : cases) {
        JointRun run(mesh_elements());
        // The change runs outside outcome, so an exception while preparing a case is not mistaken
        // for a refusal by validation.
        c.change(run);
        EXPECT_EQ(outcome([&] { run.validate(); }), c.expected) << c.what;
    }
}

TEST(JointResultValidation, ChecksTurbidTokensAgainstTheStagedStore) {
    struct Case {
        const char* what;
        std::function<void(JointRun&)> change;
        std::string expected;
    };
    // Cases that edit the request or token directly leave the published state as it was, while
    // those calling stage publish a new one. The choice matters: a direct edit tests a mismatch
    // with the store, a new stage tests a consistent token whose contents are wrong.
    const Case cases[] = {
        {"valid", [](JointRun&) {}, "ok"},
        {"instance -1", [](JointRun& run) { run.q.transport_instance_ids[1] = -1; },
         precommit("turbid instance index")},
        {"instance beyond the scene", [](JointRun& run) { run.q.transport_instance_ids[1] = kJointInstances; },
         precommit("turbid instance index")},
        {"kind 23", [](JointRun& run) { run.inject(23); }, precommit("turbid instance source")},
        {"kind 27", [](JointRun& run) { run.inject(27); }, precommit("formulation or fingerprint")},
        {"kind 4", [](JointRun& run) { run.inject(4); }, precommit("turbid domain set")},
        {"an entry for a domain no element names", [](JointRun& run) { run.q.domain_ids[1] += 1000; },
         precommit("turbid domain set")},
        {"two entries under one key",
         [](JointRun& run) { run.r.turbid_state_tokens.push_back(run.r.turbid_state_tokens[0]); },
         precommit("turbid token domain")},
        {"an entry whose key is not its token's domain",
         [](JointRun& run) { run.r.turbid_state_tokens[0].token.domain_id += 1; }, precommit("turbid token domain")},
        {"no Turbid values", [](JointRun& run) { run.has_turbid_values = false; }, precommit("missing turbid values")},
        {"kind 5", [](JointRun& run) { run.inject(5); }, precommit("turbid token stage")},
        {"kind 26", [](JointRun& run) { run.inject(26); }, precommit("turbid token stage")},
        {"kind 6: the token check's own reason", [](JointRun& run) { run.inject(6); },
         precommit("state revision must be non-zero")},
        {"kind 7: the store's reason", [](JointRun& run) { run.inject(7); }, precommit(kStaleStateToken)},
        {"a token of an older domain revision",
         [](JointRun& run) { run.r.turbid_state_tokens[0].token.domain_revision += 1; },
         precommit("domain revision mismatch")},
        {"a token of another sampling run",
         [](JointRun& run) { run.r.turbid_state_tokens[0].token.sampling_revision += 1; },
         precommit("turbid sampling revision")},
        {"a state replaced after the token was drawn",
         [](JointRun& run) {
             // Saved first, because stage overwrites both staged_token and the token entry in r.
             // Putting the old token back afterwards leaves an entry with the right domain but a
             // superseded state. The new state also has a differing owner byte, yet staleness is
             // what gets reported.
             const TurbidStateToken token = run.staged_token;
             run.stage({0});
             run.r.turbid_state_tokens = {{run.domain_id, token}};
         },
         precommit(kStaleStateToken)},
        {"owner bytes other than the request's", [](JointRun& run) { run.stage({0}); },
         precommit("turbid formulation fingerprint")},
        {"an energy-only owner carries 255",
         [](JointRun& run) {
             // The element is replaced before staging, so the owner byte is derived from mode 1
             // and agrees with the request. Without the new stage call the store would keep the
             // byte of the Farquhar element.
             run.q.elements[1] = joint_element(21, kTurbid, 1, 0);
             run.stage();
         },
         "ok"},
        {"an owner index beyond the domain",
         [](JointRun& run) {
             // The domain has one owner, index 0, so index 1 is the first one outside. The state
             // still holds a single owner byte, given explicitly here, and has no entry for owner
             // 1.
             run.q.elements[1].local_index = 1;
             run.stage({1});
         },
         precommit("turbid owner formulation")},
    };
    for (const Case& c : cases) {
        JointRun run(turbid_elements());
        c.change(run);
        EXPECT_EQ(outcome([&] { run.validate(); }), c.expected) << c.what;
    }
}

TEST(JointResultValidation, TurbidStorageWithoutTurbidElements) {
    JointRun run(mesh_elements());
    // A store that still holds a state, from another request.
    JointRun other(turbid_elements());
    // The run's own flag stays false, so this refusal rests on the state held by the store. The
    // earlier case with the same message raised the flag over a store without a state.
    run.store = other.store;
    run.domains = other.domains;
    EXPECT_EQ(outcome([&] { run.validate(); }), precommit("unexpected turbid storage"));
    // A token entry that no element names.
    run.store = {};
    // The store was emptied first, since its state would otherwise be refused before the leftover
    // token entry is considered.
    run.r.turbid_state_tokens = other.r.turbid_state_tokens;
    EXPECT_EQ(outcome([&] { run.validate(); }), precommit("turbid domain set"));
    // Kind 5 has no token to change on a mesh-only result.
    JointRun mesh(mesh_elements());
    // A separate run is needed because the one above now carries a token entry that kind 5 could
    // change.
    EXPECT_EQ(outcome([&] { mesh.inject(5); }), refused("cannot inject malformed empty Turbid token"));
}

// Elements sharing a publication slot: the later write wins, so an earlier
// element's check fails after every solve. The request refuses them first.
TEST(JointResultValidation, ElementsSharingASlotCouldNeverPass) {
    struct Case {
        const char* what;
        std::vector<JointElement> elements;
        std::string precommit_reason;
        std::string request_refusal;
    };
    // In the third case the Turbid elements stand at positions 1 and 3 and so both get instance 1.
    // Its mesh elements use primitives 0 and 1, which keeps the mesh check from failing first. In
    // the terrain case both elements publish to primitives 2 and 3.
    const Case cases[] = {
        {"two terrain elements at different temperatures",
         {joint_element(12, kTerrain, 1), joint_element(14, kTerrain, 0)},
         "terrain source temperature",
         "joint request can hold only one terrain element"},
        {"a dynamic and a prescribed mesh element on primitive 1",
         {joint_element(11, kMesh, 3, 1), joint_element(13, kMesh, 0, 1)},
         "mesh source temperature",
         "joint mesh elements must name distinct primitives"},
        {"a dynamic and a prescribed Turbid element on instance 1",
         {joint_element(11, kMesh, 3, 0), joint_element(21, kTurbid, 3, 0), joint_element(13, kMesh, 0, 1),
          joint_element(23, kTurbid, 0, 0)},
         "turbid instance source",
         "joint Turbid elements must use distinct transport instances"},
    };
    for (const Case& c : cases) {
        // JointRun does not call q.validate(), so a request that would be refused can still be
        // given a result and reach the pre-commit check.
        JointRun run(c.elements);
        EXPECT_EQ(outcome([&] { run.validate(); }), precommit(c.precommit_reason)) << c.what;
        // The request reports the collision with an "invalid" prefix instead of "runtime", so the
        // two stages of refusal stay distinguishable.
        EXPECT_EQ(outcome([&] { run.q.validate(); }), "invalid: " + c.request_refusal) << c.what;
    }
}

TEST(JointPrecommitFailure, ReasonFollowsAColon) {
    // An empty reason drops the colon and space as well, so the message does not end in a dangling
    // separator.
    EXPECT_EQ(outcome([] { orvik::process::throw_joint_precommit_failure(""); }),
              "runtime: native joint result failed pre-commit validation");
    // Ties the precommit helper to the thrown text. If the wording changes in production, this
    // comparison fails along with the tables that use the helper.
    EXPECT_EQ(outcome([] { orvik::process::throw_joint_precommit_failure("x"); }), precommit("x"));
}

}  // namespace
