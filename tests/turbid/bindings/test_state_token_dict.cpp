/*
 * Checks that a state token survives the trip through a Python dictionary and that the parser
 * reports faulty input by kind. The failure cases start from a literal T that parses, change it
 * with a line of Python and compare the outcome text.
 */
#include "tests/support/python_test_support.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/bindings/state_token_dict.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::python_outcome;

TEST(TurbidStateTokenDict, RoundTripsEveryField) {
    TurbidStateToken t = orvik::test::turbid_state_token();
    t.stage = 2;
    t.scientific_fingerprint = 0xFFFFFFFFFFFFFFFFull;
    const py::dict d = turbid_state_token_dict(t);
    EXPECT_EQ(d["stage"].cast<std::string>(), "static_physiology");
    EXPECT_EQ(d["geometry_revision"].cast<std::uint64_t>(), 12u);
    // A mismatch makes require_equal throw, so ok means that the parsed token matched.
    EXPECT_EQ(python_outcome([&] { parse_turbid_state_token(d).require_equal(t); }), "ok");
}

TEST(TurbidStateTokenDict, ParseRefusesWithTheKindOfEachFault) {
    struct Case {
        const char* statements;
        std::string expected;
    };
    // 1.0 is refused although it is a whole number, since the integer fields don't take a Python
    // float. Zeroing all the revisions shows which one is checked first, the workflow revision. A
    // zero fingerprint is accepted in the radiation stage, as in the unedited T.
    const Case cases[] = {
        {"", "ok"},
        // Without a fingerprint the token has none, which static physiology refuses.
        {"del T['scientific_fingerprint']; T['stage'] = 'static_physiology'",
         "invalid: static-physiology state token scientific fingerprint is zero"},
        {"del T['scientific_fingerprint']", "ok"},
        {"del T['state_revision']", "KeyError"},
        {"T['sampling_revision'] = 1.0", "cast"},
        {"T['domain_id'] = -2", "cast"},
        {"T['stage'] = 'Radiation'", "invalid: reserved Turbid workflow stage"},
        {"T['stage'] = 1", "cast"},
        {"T.update({k: 0 for k in T if k.endswith('_revision')})", "invalid: workflow revision must be non-zero"},
    };
    for (const Case& c : cases) {
        py::dict scope;
        py::exec(R"(
T = {"state_id": 1, "domain_id": 2, "stage": "radiation", "workflow_revision": 1, "domain_revision": 1,
     "geometry_revision": 1, "transport_revision": 1, "property_revision": 1, "illumination_revision": 1,
     "microclimate_revision": 1, "sampling_revision": 1, "state_revision": 1, "scientific_fingerprint": 0}
)",
                 py::globals(), scope);
        // T lives in the locals, apart from the globals, so a function defined in a case's
        // statements would not see it.
        py::exec(c.statements, py::globals(), scope);
        EXPECT_EQ(python_outcome([&] { parse_turbid_state_token(scope["T"]); }), c.expected) << c.statements;
    }
}

}  // namespace
