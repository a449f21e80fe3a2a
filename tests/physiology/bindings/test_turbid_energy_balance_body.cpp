/*
 * Checks the path from a Python request dictionary to an executed Turbid energy balance, and back
 * to Python dictionaries. A Python scope supplies a valid request that a case then spoils with a
 * few statements; the reader returns a request struct or refuses, and the outcome is compared as
 * one string of error kind and message. Two tests cover the way back, for state tokens and groups.
 * The last ones run the whole body over a stub scene whose log records the hooks in order, which
 * tells a refusal before the run from a failure after it.
 */
#include "physiology/bindings/turbid_energy_balance_body.h"

#include "tests/physiology/turbid_process_stubs.h"
#include "tests/support/field_program_test_support.h"
#include "tests/support/python_test_support.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_token_dict.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::keys_of;
using orvik::test::kStubWords;
using orvik::test::python_outcome;
using orvik::test::stub_turbid_hooks;
using orvik::test::StubNativeScene;
using orvik::test::StubTurbidScene;

using Keys = std::vector<std::string>;

// The words of the stub module's tokens: its radiation stage and its energy
// balance.
const TurbidTokenWords& stub_token_words() {
    // A function-local static is one object that lives to the end of the program, so BodyRun::run
    // can store its address in the process words without the pointer dangling.
    static const TurbidTokenWords words{"embree",
                                        {{kRadiationWorkflow, "stub.cpp.turbid_radiation"},
                                         {kEnergyBalanceWorkflow, "embree.cpp.turbid_energy_balance"}},
                                        {}};
    return words;
}

// A scope holding R, a valid request for a one-component domain whose
// source token T is a radiation-stage token as the stub module issues it,
// after `statements` ran.
py::dict scope_with(const std::string& statements = "") {
    // A new dictionary and new Python objects per call keep a del in one case from reaching the
    // next. T must be in the scope before the first exec, because the literal for R refers to it.
    py::dict scope;
    scope["T"] = turbid_workflow_token_dict(orvik::test::turbid_state_token(), "embree", kRadiationWorkflow,
                                            "stub.cpp.turbid_radiation");
    py::exec(R"(
import numpy as np
O = {"transport_medium_id": 0, "transport_instance_id": 1, "active": 1, "emissivity": 0.95, "sidedness": 2,
     "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 1.5, "latent_coefficient": 0.01,
     "ground_heat": 0.0, "ground_heat_fraction": 0.0}
R = {"contract_revision": 4, "workflow_revision": 1, "source_token": T, "air_temperature": 300.0,
     "vapor_pressure": 1500.0, "pressure": 101325.0, "wind": 1.0, "sky_lw_radiance": 100.0,
     "rays_per_sample": 8, "max_depth": 4, "max_iterations": 20, "convergence_tolerance": 0.01,
     "damping": 0.5, "newton_max_iterations": 30, "newton_tolerance": 1e-4, "owners": [O]}
)",
             py::globals(), scope);
    // R holds references to O and T, not copies. O['active'] = 0.5 therefore changes the owner
    // inside R['owners'], and T['native'] = 1 the source token, although the statement does not
    // mention R. An empty string runs nothing and leaves the request valid.
    py::exec(statements, py::globals(), scope);
    return scope;
}

// Member order matters here: domain_id is initialised by a call on scene, so scene has to be
// declared, and thereby constructed, before it.
struct CubeScene {
    StubTurbidScene scene;
    std::uint64_t domain_id = scene.add_cube_domain();
    const TurbidDomain& domain() const { return scene.tables.domains.find(domain_id); }
};

// No domain of the test run gets this id: ids count up from 1.
constexpr std::uint64_t kUnknownHandle = 0xDEADBEEF12345ull;
// The word before the colon is the error kind that python_outcome puts in front of a message.
// Errors such as KeyError are expected by their type name alone, without a message.
const std::string kStale =
    "invalid: Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";

TEST(TurbidEnergyBalanceReader, RefusesEachBadValueWithItsKind) {
    // The integer limits separate reading from validation. For max_iterations, 2**32 fails as a
    // type error while it is read, 2**31 is read but then refused as a budget, and 2**31 - 1
    // passes. For newton_max_iterations, 2**31 is already out of range for the reader.
    const struct {
        const char* statements;
        std::string expected;
    } cases[] = {
        {"", "ok"},
        {"del R['owners']", "KeyError"},
        {"del R['contract_revision']", "KeyError"},
        {"del R['newton_tolerance']", "KeyError"},
        {"del O['ground_heat_fraction']", "KeyError"},
        {"del T['state_revision']", "KeyError"},
        // The source token carries the words of the module that issued it.
        // Without the module's words, the token reads on.
        {"del T['executor']; del T['backend']; del T['native']", "ok"},
        {"T['backend'] = 'vulkan'", "invalid: Turbid state token backend must be 'embree', the module reading it"},
        {"T['backend'] = b'embree'", "invalid: Turbid state token backend must be a string"},
        {"T['workflow'] = 'turbid_field_assembly'",
         "invalid: Turbid state token workflow 'turbid_field_assembly' and executor 'stub.cpp.turbid_radiation' are "
         "not those of a Turbid state token this module issues"},
        {"T['executor'] = 'embree.cpp.turbid_energy_balance'",
         "invalid: Turbid state token workflow 'turbid_radiation_field' and executor "
         "'embree.cpp.turbid_energy_balance' are not those of a Turbid state token this module issues"},
        {"T['native'] = 1", "invalid: Turbid state token native must be True"},
        {"T['native'] = False", "invalid: Turbid state token native must be True"},
        {"R['owners'] = 5", "type: Object of type 'int' is not an instance of 'sequence'"},
        // Reading comes first: a wrong contract does not hide a reader error.
        {"R['contract_revision'] = 3; R['owners'] = 5", "type: Object of type 'int' is not an instance of 'sequence'"},
        {"R['contract_revision'] = 3", "invalid: unsupported Turbid energy-balance contract revision"},
        {"R['contract_revision'] = 4.0", "type: contract_revision must be a non-negative integer in range"},
        {"R['max_iterations'] = -1", "type: max_iterations must be a non-negative integer in range"},
        {"R['max_iterations'] = 2**32", "type: max_iterations must be a non-negative integer in range"},
        {"R['max_iterations'] = 2**31", "invalid: TurbidEnergyBalance ray/depth/iteration budgets must be positive"},
        {"R['max_iterations'] = np.uint32(2**31 - 1)", "ok"},
        {"R['newton_max_iterations'] = 2**31", "type: newton_max_iterations must be an integer in range"},
        {"O['active'] = 0.5", "type: active must be an integer in range"},
        {"O['emissivity'] = 'x'", "type: emissivity must be a real number"},
        {"O['active'] = 2", "ok"},
        {"O['transport_medium_id'] = -1; O['transport_instance_id'] = -7", "ok"},
        {"R['owners'] = [list(O.items())]", "ok"},
        {"R['owners'] = (O,)", "ok"},
        {"import types; R['owners'] = [types.MappingProxyType(O)]", "ok"},
        {"R['owners'] = [5]", "TypeError"},
        {"R['owners'] = []", "invalid: TurbidEnergyBalance owners must match domain components"},
        {"R['owners'] = [O, O]", "invalid: TurbidEnergyBalance owners must match domain components"},
        {"R['source_token'] = list(T.items())", "ok"},
        {"T['stage'] = 'energy_balance'",
         "invalid: TurbidEnergyBalance requires a radiation- or static-physiology-stage token"},
        {"O['sidedness'] = 2.5", "invalid: invalid TurbidEnergyBalance owner parameters"},
        {"R['pressure'] = 0", "invalid: TurbidEnergyBalance microclimate is outside its domain"},
        {"R['wind'] = -1", "invalid: TurbidEnergyBalance microclimate is outside its domain"},
        {"R['air_temperature'] = float('nan')", "invalid: TurbidEnergyBalance microclimate must be finite"},
    };
    // One scene serves the whole table, since the reader sees the domain through a const
    // reference; the Python side is what has to be rebuilt per case.
    const CubeScene cube;
    for (const auto& c : cases) {
        const py::dict scope = scope_with(c.statements);
        // The parsed request is thrown away: a case is about whether reading and validation throw,
        // and with what. The values themselves are compared in the next test.
        EXPECT_EQ(
            python_outcome([&] { parse_turbid_energy_balance_request(scope["R"], cube.domain(), stub_token_words()); }),
            c.expected)
            << c.statements;
    }
}

TEST(TurbidEnergyBalanceReader, ReadsEveryFieldAndNormalisesActive) {
    const CubeScene cube;
    // The statement order matters: list(O.items()) takes a snapshot of the pairs, so O must be
    // updated first. With the two lines swapped, the owner would still carry active 1 and
    // emissivity 0.95.
    const py::dict scope = scope_with(R"(
O.update(active=2, transport_medium_id=-1, emissivity=np.float64(0.1), sidedness=1, ground_heat=3)
R.update(max_iterations=np.int64(7), newton_max_iterations=9, workflow_revision=2**64 - 1, owners=[list(O.items())])
)");
    const TurbidEnergyBalanceRequest q =
        parse_turbid_energy_balance_request(scope["R"], cube.domain(), stub_token_words());
    // 2**64 - 1 is the largest unsigned 64-bit value; a detour through a signed integer or a
    // double would not preserve it.
    EXPECT_EQ(q.workflow_revision, ~std::uint64_t{0});
    EXPECT_EQ(q.max_iterations, 7u);
    EXPECT_EQ(q.newton_max_iterations, 9);
    EXPECT_EQ(q.pressure, 101325.0f);
    EXPECT_EQ(q.newton_tolerance, 1e-4f);
    q.source_token.require_equal(orvik::test::turbid_state_token());
    // An ASSERT, because the checks below index owners[0], which must exist.
    ASSERT_EQ(q.owner_view.count, 1u);
    // The view has to point into the returned request's own vector. A view into a vector local to
    // the reader would dangle as soon as the reader returned.
    ASSERT_EQ(q.owner_view.data, q.owners.data());
    const TurbidEnergyBalanceOwnerParameters& o = q.owners[0];
    // The request says active=2: a non-zero flag is read as 1, so later code can rely on 0 or 1.
    EXPECT_EQ(o.active, 1);
    EXPECT_EQ(o.transport_medium_id, -1);
    // Not touched by the update above, so the value from scope_with must come through unchanged,
    // next to a medium id of -1 that is read as it stands.
    EXPECT_EQ(o.transport_instance_id, 1);
    EXPECT_EQ(o.emissivity, 0.1f);  // rounded to single precision
    EXPECT_EQ(o.sidedness, 1.0f);
    EXPECT_EQ(o.ground_heat, 3.0f);
    EXPECT_EQ(o.latent_coefficient, 0.01f);
}

TEST(TurbidProcessDicts, TheTokenDictionaryServesAsASourceToken) {
    TurbidStateToken token = orvik::test::turbid_state_token();
    token.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
    // The top bit is set, so the value exceeds the signed 64-bit maximum. It must reach Python as
    // a positive integer and come back without loss.
    token.scientific_fingerprint = 0xFEDCBA9876543210ull;
    // The backend and executor repeat the energy-balance entry of stub_token_words. With other
    // words, the last check of this test would meet the refusal of a foreign token instead of the
    // one for the stage.
    const py::dict d = energy_balance_token_dict(token, "embree", "embree.cpp.turbid_energy_balance");
    // Keys are compared as a vector, so their order counts as well: thirteen state entries, then
    // the four words of the issuing module.
    EXPECT_EQ(keys_of(d), (Keys{"state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                                "geometry_revision", "transport_revision", "property_revision", "illumination_revision",
                                "microclimate_revision", "sampling_revision", "state_revision",
                                "scientific_fingerprint", "backend", "workflow", "executor", "native"}));
    EXPECT_EQ(d["stage"].cast<std::string>(), "energy_balance");
    EXPECT_EQ(d["scientific_fingerprint"].cast<std::uint64_t>(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(d["workflow"].cast<std::string>(), "turbid_energy_balance");
    EXPECT_EQ(d["executor"].cast<std::string>(), "embree.cpp.turbid_energy_balance");
    // Tests identity with Python's True, not equality: an integer 1 would compare equal in Python,
    // yet the reader refuses it for native.
    EXPECT_TRUE(py::object(d["native"]).is(py::bool_(true)));
    parse_turbid_state_token(d).require_equal(token);

    // Handed back to the energy balance, the token is read, then refused for its stage.
    const CubeScene cube;
    py::dict scope = scope_with();
    // Replaces the token in R alone; T in the scope stays the radiation-stage token.
    scope["R"]["source_token"] = d;
    EXPECT_EQ(
        python_outcome([&] { parse_turbid_energy_balance_request(scope["R"], cube.domain(), stub_token_words()); }),
        "invalid: TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
}

TEST(TurbidProcessDicts, GroupsListTheFieldsByNameInTheGroupsOrder) {
    TurbidStateGroup g;
    g.instance_id = 5;
    g.model_id = 6;
    g.leaf_area = 1.25;
    g.support = 512;
    g.converged = 500;
    g.p_sun = 0.5;
    // An entry is the field code, mean, sunlit mean, shaded mean, second moment and variance. The
    // temperature numbers agree with p_sun 0.5: the mean of 300 and 290 is 295, the second moment
    // is (90000 + 84100) / 2 = 87050, and 87050 - 295 * 295 = 25. Code 13 stands before 6 so that
    // sorting by code would show up in the key order.
    g.fields = {{13, 1, 2, 3, 4, 5}, {6, 295, 300, 290, 87050, 25}};
    // The second group is default-constructed and has no fields; it must still get a fields entry,
    // an empty dictionary, as checked below.
    const py::list list = state_groups_list({g, TurbidStateGroup{}});
    ASSERT_EQ(list.size(), 2u);
    const py::dict first = list[0];
    EXPECT_EQ(keys_of(first), (Keys{"instance_id", "model_id", "leaf_area", "support", "converged", "fields"}));
    EXPECT_EQ(first["instance_id"].cast<std::uint64_t>(), 5u);
    EXPECT_EQ(first["leaf_area"].cast<double>(), 1.25);
    EXPECT_EQ(first["converged"].cast<std::uint64_t>(), 500u);
    const py::dict fields = first["fields"];
    EXPECT_EQ(keys_of(fields), (Keys{"emitted_longwave", "temperature"}));
    const py::dict temperature = fields["temperature"];
    EXPECT_EQ(keys_of(temperature), (Keys{"mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"}));
    EXPECT_EQ(temperature["second_moment"].cast<double>(), 87050.0);
    EXPECT_EQ(temperature["variance"].cast<double>(), 25.0);
    EXPECT_EQ(py::dict(list[1])["fields"].cast<py::dict>().size(), 0u);

    // One unknown code makes the whole list fail, even though the two fields before it can be
    // named.
    g.fields.push_back({15, 0, 0, 0, 0, 0});
    EXPECT_EQ(orvik::test::outcome([&] { state_groups_list({g}); }), "invalid: unknown Turbid state field");
}

// The body over stub hooks: a staged energy-balance state with one group.
struct BodyRun : CubeScene {
    // What the stub hooks stage in place of a real solve. A test may change it between
    // construction and run, because run builds its hooks from the current value.
    StagedTurbidState staged;

    BodyRun() {
        staged.token = orvik::test::turbid_state_token();
        staged.token.stage = static_cast<std::uint8_t>(TurbidWorkflowStage::energy_balance);
        // An easily recognised id: the tests look for 77 in the returned token and in the scene's
        // committed state.
        staged.token.state_id = 77;
        TurbidStateGroup g;
        // The order of the codes fixes the key order the first body test expects: temperature,
        // absorbed_lw_top, sensible_heat, latent_heat, emitted_longwave. Index 2 is code 11, which
        // the packaging test overwrites.
        for (const std::uint8_t f : {6, 4, 11, 12, 13}) g.fields.push_back({f, 1, 1, 1, 1, 0});
        staged.groups = {g};
    }

    // Handle 0 stands for the scene's own domain. It is free for that use because ids count up
    // from 1.
    py::dict run(const py::dict& request, const std::string& throw_at = "", std::uint64_t handle = 0) {
        const auto hooks = stub_turbid_hooks<TurbidEnergyBalanceRequest>(scene, throw_at, staged);
        // Works on a copy, so that setting the token words leaves the shared kStubWords as it is.
        TurbidProcessWords words = kStubWords;
        words.tokens = &stub_token_words();
        return orvik::process::execute_turbid_energy_balance<StubNativeScene>(scene, handle != 0 ? handle : domain_id,
                                                                              request, words, hooks);
    }
};

TEST(ExecuteTurbidEnergyBalance, ReturnsTheSevenKeysWithoutFieldRequirements) {
    BodyRun b;
    const py::dict r = b.run(scope_with()["R"]);
    EXPECT_EQ(keys_of(r), (Keys{"state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native"}));
    EXPECT_EQ(keys_of(r["state_token"]).size(), 17u);
    EXPECT_EQ(r["state_token"]["state_id"].cast<std::uint64_t>(), 77u);
    EXPECT_EQ(r["diagnostics"].cast<std::string>(), "components");
    EXPECT_EQ(r["workflow"].cast<std::string>(), "turbid_energy_balance");
    // The executor of the result is not the one in the energy-balance entry of stub_token_words,
    // which starts with embree.cpp.
    EXPECT_EQ(r["executor"].cast<std::string>(), "stub.cpp.turbid_energy_balance");
    EXPECT_EQ(keys_of(py::dict(py::list(r["groups"])[0])["fields"]),
              (Keys{"temperature", "absorbed_lw_top", "sensible_heat", "latent_heat", "emitted_longwave"}));
    // The checkpoint lies between the run and the commit, and the release comes last, after a
    // successful commit too.
    EXPECT_EQ(b.scene.log, (Keys{"run", "checkpoint", "commit", "counter", "release"}));
    EXPECT_EQ(b.scene.aggregate_download_count, 1u);
    EXPECT_EQ(b.scene.committed_state_id, 77u);
}

TEST(ExecuteTurbidEnergyBalance, AddsTheFieldProgramKeysWithRequirements) {
    BodyRun b;
    b.scene.require_energy_balance_fields();
    const py::dict r = b.run(scope_with()["R"]);
    EXPECT_EQ(keys_of(r), (Keys{"state_token", "groups", "diagnostics", "backend", "workflow", "executor", "native",
                                "field_program_profile", "field_program_key", "field_program_requirements",
                                "field_program_source_sha256"}));
    EXPECT_EQ(r["field_program_key"].cast<std::string>(), "embree:energy_balance:turbid:constant:2500:v1");
    EXPECT_EQ(r["field_program_source_sha256"].cast<std::string>(), kStubWords.source_identity);
}

// Refusals before the run: nothing is staged, so no hook runs at all.
TEST(ExecuteTurbidEnergyBalance, RefusesBeforeRunningInTheBodysOrder) {
    const std::string mismatch = "runtime: " + orvik::test::mismatch("compiler and native event domains differ");
    // Three of the cases carry two faults, and the expected message names the check that must come
    // first: field requirements, then the handle, then the request. The last case has a bad
    // request alone.
    const struct {
        const char* what;
        bool unmet_requirements;
        std::uint64_t handle;
        const char* statements;
        std::string expected;
    } cases[] = {
        {"unmet requirements before a stale handle", true, kUnknownHandle, "", mismatch},
        {"unmet requirements before a bad request", true, 0, "R['owners'] = 5", mismatch},
        {"stale handle before a bad request", false, kUnknownHandle, "R['owners'] = 5", kStale},
        {"bad request", false, 0, "R['damping'] = 0", "invalid: invalid TurbidEnergyBalance convergence scalars"},
    };
    for (const auto& c : cases) {
        // A new body per case, so that an empty log below speaks for this case alone.
        BodyRun b;
        if (c.unmet_requirements) b.scene.require_energy_balance_fields(1);
        const py::dict scope = scope_with(c.statements);
        EXPECT_EQ(python_outcome([&] { b.run(scope["R"], "", c.handle); }), c.expected) << c.what;
        EXPECT_TRUE(b.scene.log.empty()) << c.what;
    }
}

// A group the packaging cannot name fails after the run; the staged state
// is released and never committed.
TEST(ExecuteTurbidEnergyBalance, APackagingFailureReleasesWithoutCommitting) {
    BodyRun b;
    // Replaces code 11 by one without a name. The run itself succeeds, and the failure comes from
    // turning the group into a dictionary, before the checkpoint is logged.
    b.staged.groups[0].fields[2].field = 15;
    const py::dict scope = scope_with();
    EXPECT_EQ(python_outcome([&] { b.run(scope["R"]); }), "invalid: unknown Turbid state field");
    EXPECT_EQ(b.scene.log, (Keys{"run", "release"}));
    EXPECT_EQ(b.scene.aggregate_download_count, 0u);
    EXPECT_EQ(b.scene.committed_state_id, 0u);

    // The log accumulates over runs of one scene; without clearing it, the next comparison would
    // also see the entries of the first run.
    b.scene.log.clear();
    b.scene.checkpoints.arm("state_packaging");
    // Packaging must work again, or the run would end before it reaches the armed checkpoint.
    b.staged.groups[0].fields[2].field = 11;
    EXPECT_EQ(python_outcome([&] { b.run(scope["R"]); }),
              "runtime: Injected Stub Turbid commit failure: state_packaging");
    EXPECT_EQ(b.scene.log, (Keys{"run", "checkpoint", "release"}));
    EXPECT_EQ(b.scene.aggregate_download_count, 0u);
    // The injected failure fires once, so the same body and request now succeed without disarming
    // it. The download count moves from 0 to 1 here, which shows that the two failed runs added
    // nothing.
    EXPECT_EQ(b.run(scope["R"])["state_token"]["state_id"].cast<std::uint64_t>(), 77u);
    EXPECT_EQ(b.scene.aggregate_download_count, 1u);
}

}  // namespace
