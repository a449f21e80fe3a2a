/*
 * Checks how a field token is written to a Python dictionary and parsed back, and how the mapping
 * that names a field's three channels is read. The first test pins key order and the round trip,
 * the second edits a freshly written dictionary with Python statements before parsing it, and the
 * third evaluates literal mappings. Failures are compared as the text from python_outcome: ok on
 * success, otherwise the kind of error, with its message where the case gives one.
 */
#include "tests/support/python_test_support.h"
#include "tests/turbid/turbid_fixtures.h"
#include "core/execution_record.h"
#include "turbid/bindings/field_token_dict.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::python_outcome;

// The fingerprint has all 64 bits set, so a detour through a signed integer or a double would not
// bring it back. domain_id is copied from the state because the dictionary has a single domain_id
// key for both.
TurbidFieldToken field_token() {
    TurbidFieldToken t;
    t.field_id = 21;
    t.state = orvik::test::turbid_state_token();
    t.state.scientific_fingerprint = 0xFFFFFFFFFFFFFFFFull;
    t.domain_id = t.state.domain_id;
    t.field_revision = 5;
    return t;
}

TEST(TurbidFieldTokenDict, WritesTheKeysInOrderAndReadsThemBack) {
    const TurbidFieldToken t = field_token();
    const py::dict d = turbid_field_token_dict(t, orvik::kNativeBackendEmbree, "embree.cpp.turbid_field");
    // Python dictionaries iterate in insertion order, so comparing the vectors pins the order of
    // writing as well as the set of keys.
    std::vector<std::string> keys;
    for (const auto& item : d) keys.push_back(py::cast<std::string>(item.first));
    const std::vector<std::string> expected = {
        "field_id",
        "domain_id",
        "field_revision",
        "state_id",
        "stage",
        "workflow_revision",
        "domain_revision",
        "geometry_revision",
        "transport_revision",
        "property_revision",
        "illumination_revision",
        "microclimate_revision",
        "sampling_revision",
        "state_revision",
        "scientific_fingerprint",
        "orientation_theta_bins",
        "orientation_phi_bins",
        "backend",
        "workflow",
        "executor",
        "native",
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d["stage"].cast<std::string>(), "radiation");
    EXPECT_EQ(d["orientation_theta_bins"].cast<int>(), 4);
    EXPECT_EQ(d["orientation_phi_bins"].cast<int>(), 8);
    EXPECT_EQ(d["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "turbid_field_assembly");
    EXPECT_EQ(d["executor"].cast<std::string>(), "embree.cpp.turbid_field");
    EXPECT_TRUE(d["native"].cast<bool>());

    const TurbidFieldToken back = parse_turbid_field_token(d);
    EXPECT_EQ(back.field_id, 21u);
    EXPECT_EQ(back.domain_id, t.domain_id);
    EXPECT_EQ(back.field_revision, 5u);
    EXPECT_EQ(python_outcome([&] { back.state.require_equal(t.state); }), "ok");
    EXPECT_EQ(python_outcome([&] { turbid_field_token_dict(t, 9, ""); }), "runtime: unknown native backend identity");
}

TEST(TurbidFieldTokenDict, ParseNeedsAllSixteenKeys) {
    struct Case {
        const char* statements;
        std::string expected;
    };
    // The kinds tell the faults apart: an absent key is KeyError, a value that doesn't convert to
    // the field's type is cast, and one that converts but breaks a token rule is invalid.
    const Case cases[] = {
        {"", "ok"},
        {"T['extra'] = 'ignored'; del T['backend'], T['workflow'], T['native']", "ok"},
        // Optional in a state-token dictionary, required here.
        {"del T['scientific_fingerprint']", "KeyError"},
        {"del T['field_revision']", "KeyError"},
        {"del T['state_id']", "KeyError"},
        {"T['field_id'] = -1", "cast"},
        {"T['stage'] = 'Radiation'", "invalid: reserved Turbid workflow stage"},
        // Zero ids parse; the registry calls such a token stale.
        {"T['field_id'] = 0; T['field_revision'] = 0", "ok"},
        {"T['state_revision'] = 0", "invalid: state revision must be non-zero"},
    };
    const TurbidFieldToken t = field_token();
    for (const Case& c : cases) {
        // T is written anew for each case, so a deleted key can't reach the next one. The
        // statement edits the dictionary in place, and the parser then gets that same object.
        py::dict scope;
        scope["T"] = turbid_field_token_dict(t, orvik::kNativeBackendEmbree, "x");
        py::exec(c.statements, py::globals(), scope);
        EXPECT_EQ(python_outcome([&] { parse_turbid_field_token(scope["T"]); }), c.expected) << c.statements;
    }
}

TEST(TurbidFieldChannelsDict, ChecksKeysInOrderThenNames) {
    struct Case {
        const char* channels;
        std::string expected;
    };
    // The numbers after ok are the state field indices of source, direct and diffuse, in that
    // order whatever the order of the mapping: emitted_longwave, absorbed_sw_top and apar_total
    // give 13 0 14. All three keys are looked for before a name is resolved, which is why
    // {'diffuse': 'APAR'} reports the missing source and not the unknown name.
    const Case cases[] = {
        {"{'source': 'apar', 'direct': 'apar', 'diffuse': 'apar'}", "ok 3 3 3"},
        {"{'diffuse': 'apar_total', 'direct': 'absorbed_sw_top', 'source': 'emitted_longwave', 'x': 1}", "ok 13 0 14"},
        {"{'source': 'apar', 'direct': 'apar'}", "invalid: Turbid field channels are missing diffuse"},
        {"{'diffuse': 'APAR'}", "invalid: Turbid field channels are missing source"},
        {"{'source': 'apar', 'diffuse': 'apar'}", "invalid: Turbid field channels are missing direct"},
        {"{'source': 'APAR', 'direct': 'apar', 'diffuse': 'apar'}", "invalid: unknown Turbid state field: APAR"},
        {"{'source': 'apar', 'direct': 'apar', 'diffuse': ' apar'}", "invalid: unknown Turbid state field:  apar"},
        {"{'source': 3, 'direct': 'apar', 'diffuse': 'apar'}", "cast"},
    };
    for (const Case& c : cases) {
        const py::dict mapping = py::eval(c.channels);
        TurbidFieldChannels parsed;
        std::string got = python_outcome([&] { parsed = parse_turbid_field_channels(mapping); });
        if (got == "ok") {
            got += " " + std::to_string(parsed.source) + " " + std::to_string(parsed.direct) + " " +
                   std::to_string(parsed.diffuse);
        }
        EXPECT_EQ(got, c.expected) << c.channels;
    }
}

}  // namespace
