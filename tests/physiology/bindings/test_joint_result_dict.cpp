/*
 * Checks the dictionary that joint_result_dict makes from a joint request and its result.
 * MixedResult holds a matching pair with mesh, Turbid and terrain elements, and its dict() runs
 * the conversion, so a test can alter the result before or after that call. The tests cover the
 * order of the keys, the types and independence of the values, the means per representation, and
 * the nested state tokens. Key order is part of what is checked, because Python dictionaries keep
 * insertion order and the lists are compared as sequences.
 */
#include "physiology/bindings/joint_result_dict.h"

#include "tests/physiology/joint_fixtures.h"
#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace py = pybind11;
using namespace orvik::physiology;
using orvik::backend::FieldProgramSelection;
using orvik::process::joint_result_dict;
using orvik::test::joint_element;
using orvik::test::keys_of;
using orvik::test::outcome;

namespace {

using orvik::test::kMesh;
using orvik::test::kTerrain;
using orvik::test::kTurbid;
// Handed to the conversion and expected back unchanged, both at the top level and inside a token.
constexpr const char* kExecutor = "embree.cpp.joint_thermo_physiology";

// The keys that follow the execution identity, in their exact order. A key added to, removed from
// or moved within the result dictionary needs the same change here.
const std::vector<std::string> kResultKeys = {"turbid_state_tokens",
                                              "temperature",
                                              "sunlit_fraction",
                                              "temperature_sunlit",
                                              "temperature_shaded",
                                              "an",
                                              "an_sunlit",
                                              "an_shaded",
                                              "gs",
                                              "gs_sunlit",
                                              "gs_shaded",
                                              "phi_f",
                                              "phi_f_sunlit",
                                              "phi_f_shaded",
                                              "formulation",
                                              "environment_fingerprint",
                                              "fingerprint_schema_version",
                                              "absorbed_shortwave",
                                              "absorbed_longwave",
                                              "emitted_longwave",
                                              "net_radiation",
                                              "net_radiation_sunlit",
                                              "net_radiation_shaded",
                                              "sensible_heat",
                                              "sensible_heat_sunlit",
                                              "sensible_heat_shaded",
                                              "latent_heat",
                                              "latent_heat_sunlit",
                                              "latent_heat_shaded",
                                              "iterations",
                                              "converged",
                                              "max_temperature_change",
                                              "max_energy_residual",
                                              "max_physiology_change",
                                              "mesh",
                                              "turbid"};

// Takes head by value, so the result keys are appended to a copy of its own and the caller's list
// stays as it was.
std::vector<std::string> keys_after(std::vector<std::string> head) {
    head.insert(head.end(), kResultKeys.begin(), kResultKeys.end());
    return head;
}

// A static-physiology token of the domain with distinct revisions.
orvik::turbid::TurbidStateToken token_of(std::uint64_t domain_id) {
    // The revisions run from 4 to 12 without a repeat, so a value copied from the wrong revision
    // field differs from the expected one. The state id depends on the domain: domain 5 gets 45
    // and domain 9 gets 49.
    orvik::turbid::TurbidStateToken t;
    t.state_id = 40 + domain_id;
    t.domain_id = domain_id;
    t.stage = 2;
    t.workflow_revision = 4;
    t.domain_revision = 5;
    t.geometry_revision = 6;
    t.transport_revision = 7;
    t.property_revision = 8;
    t.illumination_revision = 9;
    t.microclimate_revision = 10;
    t.sampling_revision = 11;
    t.state_revision = 12;
    t.scientific_fingerprint = 13;
    return t;
}

// A Farquhar mesh element absorbing 100 W m-2 of longwave, two Turbid
// elements absorbing 200 and 401, a terrain element absorbing 1000, and
// tokens of domains 9 and 5 in that order.
struct MixedResult {
    // q must stay declared before r, because members are initialized in declaration order and the
    // initializer of r reads q.
    JointThermoPhysiologyRequest q =
        orvik::test::joint_request({joint_element(1, kMesh, 3, 0), joint_element(2, kTurbid, 1, 0),
                                    joint_element(3, kTerrain, 0), joint_element(4, kTurbid, 1, 1)});
    JointThermalPublication r = orvik::test::joint_result(q);

    MixedResult() {
        // In element order: mesh, Turbid, terrain, Turbid. The large terrain value would visibly
        // shift either mean if it were counted in.
        r.absorbed_longwave = {100.0f, 200.0f, 1000.0f, 401.0f};
        // Domain 9 comes before 5 on purpose, so that sorting by domain would change the order and
        // be noticed.
        r.turbid_state_tokens = {{9, token_of(9)}, {5, token_of(5)}};
        r.iterations = 3;
        r.max_energy_residual = 0.25f;
    }
    // The default selection is not marked as selected, and the dictionary then has no field
    // program keys.
    py::dict dict(const FieldProgramSelection& selection = {}) const {
        return joint_result_dict(q, r, "embree", kExecutor, selection);
    }
};

// Builds the dictionary without and with a selected field program. The four field program keys
// belong between "native" and the result keys; for them the test compares names and order, not
// values.
TEST(JointResultDict, ExecutionIdentityAtTheTopThenTheResultKeys) {
    const MixedResult m;
    const py::dict d = m.dict();
    EXPECT_EQ(keys_of(d), keys_after({"backend", "workflow", "executor", "native"}));
    EXPECT_EQ(d["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "joint_thermo_physiology");
    EXPECT_EQ(d["executor"].cast<std::string>(), kExecutor);
    EXPECT_TRUE(d["native"].cast<bool>());

    FieldProgramSelection selection;
    selection.selected = true;
    // 64 characters is the length of a SHA-256 digest in hexadecimal.
    selection.compiler.identity_sha256 = std::string(64, 'a');
    selection.program = orvik::backend::make_native_program_key("embree", "turbid", 5, 0, 128, std::string(64, 'b'));
    EXPECT_EQ(keys_of(m.dict(selection)),
              keys_after({"backend", "workflow", "executor", "native", "field_program_profile", "field_program_key",
                          "field_program_requirements", "field_program_source_sha256"}));
}

// Changes the C++ result after the conversion and expects the dictionary to keep the old value,
// then checks the Python types as well as the numbers.
TEST(JointResultDict, ValuesAreCopiesInTheirTypes) {
    MixedResult m;
    const py::dict d = m.dict();
    m.r.temperature[0] = -1.0f;  // the dictionary holds a copy
    const auto temperature = d["temperature"].cast<py::array>();
    // Compares object identity, which works because NumPy keeps one descriptor object for each
    // built-in native type.
    EXPECT_TRUE(temperature.dtype().is(py::dtype::of<float>()));
    EXPECT_EQ(temperature.ndim(), 1);
    // The expected value comes from a result made afresh from the same request, since the one in m
    // has just been overwritten.
    EXPECT_EQ(temperature.cast<py::array_t<float>>().at(0), orvik::test::joint_result(m.q).temperature[0]);
    const auto formulation = d["formulation"].cast<py::array_t<std::uint8_t>>();
    EXPECT_TRUE(d["formulation"].cast<py::array>().dtype().is(py::dtype::of<std::uint8_t>()));
    // The Farquhar mesh element, first in the request, keeps code 1; the two Turbid elements and
    // the terrain element read 255.
    EXPECT_EQ(std::vector<std::uint8_t>(formulation.data(), formulation.data() + formulation.size()),
              (std::vector<std::uint8_t>{1, 255, 255, 255}));
    EXPECT_EQ(d["environment_fingerprint"].cast<std::uint64_t>(), m.q.environment_fingerprint);
    EXPECT_EQ(d["fingerprint_schema_version"].cast<int>(), 2);
    EXPECT_EQ(d["iterations"].cast<int>(), 3);
    // Tests for a real Python bool, as an integer 1 would not pass.
    EXPECT_TRUE(py::isinstance<py::bool_>(d["converged"]));
    EXPECT_EQ(d["max_energy_residual"].cast<double>(), 0.25);
    // Means over the elements of each representation; terrain in neither.
    EXPECT_EQ(d["mesh"]["absorbed_longwave_mean"].cast<double>(), 100.0);
    // (200 + 401) / 2 is 300.5. The odd sum makes a mean cut to an integer fail.
    EXPECT_EQ(d["turbid"]["absorbed_longwave_mean"].cast<double>(), 300.5);
}

// The tokens form a dictionary keyed by domain id that keeps the order of the result's entries,
// here 9 and then 5.
TEST(JointResultDict, TokensByDomainInEntryOrder) {
    const py::dict tokens = MixedResult().dict()["turbid_state_tokens"].cast<py::dict>();
    std::vector<std::uint64_t> domains;
    for (const auto& item : tokens) domains.push_back(item.first.cast<std::uint64_t>());
    EXPECT_EQ(domains, (std::vector<std::uint64_t>{9, 5}));
    // The key is a Python integer holding the domain id, not a position: 5 finds the second entry.
    const py::dict token = tokens[py::int_(5)].cast<py::dict>();
    // A token repeats the execution identity after its own fields, so it can be read without the
    // dictionary around it.
    EXPECT_EQ(keys_of(token),
              (std::vector<std::string>{"state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                                        "geometry_revision", "transport_revision", "property_revision",
                                        "illumination_revision", "microclimate_revision", "sampling_revision",
                                        "state_revision", "scientific_fingerprint", "backend", "workflow", "executor",
                                        "native"}));
    // 40 plus domain 5, which confirms that this is the token of the requested domain.
    EXPECT_EQ(token["state_id"].cast<std::uint64_t>(), 45u);
    EXPECT_EQ(token["stage"].cast<std::string>(), "static_physiology");
    EXPECT_EQ(token["sampling_revision"].cast<std::uint64_t>(), 11u);
    EXPECT_EQ(token["workflow"].cast<std::string>(), "joint_thermo_physiology");
    EXPECT_EQ(token["executor"].cast<std::string>(), kExecutor);
}

// Covers two edge cases. Without mesh or Turbid elements there is nothing to average, and both
// means must be 0; a NaN from dividing zero by zero would fail the comparison. A token whose stage
// is reserved makes the whole conversion throw.
TEST(JointResultDict, TerrainOnlyMeansAreZeroAndReservedStagesAreRefused) {
    const JointThermoPhysiologyRequest q = orvik::test::joint_request({joint_element(3, kTerrain, 1)});
    const JointThermalPublication r = orvik::test::joint_result(q);
    const py::dict d = joint_result_dict(q, r, "vulkan", "vulkan.slang.joint_thermo_physiology", {});
    EXPECT_EQ(d["mesh"]["absorbed_longwave_mean"].cast<double>(), 0.0);
    EXPECT_EQ(d["turbid"]["absorbed_longwave_mean"].cast<double>(), 0.0);

    MixedResult m;
    // Alters the second token, so a valid token ahead of it must not keep the bad one from being
    // noticed.
    m.r.turbid_state_tokens[1].token.stage = 7;
    EXPECT_EQ(outcome([&] { m.dict(); }), "invalid: reserved Turbid workflow stage");
}

}  // namespace
