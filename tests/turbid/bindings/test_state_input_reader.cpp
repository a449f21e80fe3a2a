/*
 * Checks how a Python dictionary of per-sample state arrays becomes a TurbidStateInput.
 * state_scope builds a valid dictionary in Python and then runs a case's statements on it, so a
 * case states just its difference from valid input. One test reads the untouched dictionary and
 * compares values, the other compares the outcome text for each edit.
 */
#include "tests/support/python_test_support.h"
#include "turbid/bindings/state_input_reader.h"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::python_outcome;

// A valid state dictionary S of three samples; each case edits it.
py::dict state_scope(const char* statements) {
    // The same dictionary serves as globals and locals, so the body of side can see np and FIELDS.
    // With separate locals the function would not find them.
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    py::exec(R"(
FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
          "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
          "emitted_longwave", "apar_total"]
def side(base):
    d = {name: np.full(3, base + i, dtype=np.float64) for i, name in enumerate(FIELDS)}
    d["converged"] = np.array([1, 0, 1], dtype=np.uint8)
    return d
S = {"p_sun": [0.0, 0.5, 1.0], "sunlit": side(1.0), "shaded": side(100.0)}
)",
             scope);
    py::exec(statements, scope);
    return scope;
}

TEST(TurbidStateInputReader, ReadsEveryFieldOfBothSides) {
    const TurbidStateInput in = parse_turbid_state_input(state_scope("")["S"], 3);
    EXPECT_EQ(in.p_sun, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    // side fills field i with base + i, so index 14 of the sunlit side is 1 + 14 = 15 and index 8
    // of the shaded side is 100 + 8 = 108. A swapped side or field would show in the number.
    EXPECT_EQ(in.sunlit.fields[14], (std::vector<float>{15.0f, 15.0f, 15.0f}));
    EXPECT_EQ(in.shaded.fields[8], (std::vector<float>{108.0f, 108.0f, 108.0f}));
    EXPECT_EQ(in.shaded.converged, (std::vector<std::uint8_t>{1, 0, 1}));
    // S holds nothing but p_sun and the two sides, so these are the values left when the input
    // gives no others.
    EXPECT_EQ(in.stage, 0);
    EXPECT_EQ(in.workflow_revision, 1u);
    EXPECT_TRUE(in.formulation.empty());
    EXPECT_TRUE(in.spectrum.empty());
}

TEST(TurbidStateInputReader, RefusesShapesAndFlagsWithTheirNames) {
    struct Case {
        const char* statements;
        std::string expected;
    };
    // The right element count is not enough: (3, 1) has three elements and is still refused. Among
    // the flags, 257 would wrap to 1 in a byte and 0.5 would truncate to 0, so the check has to
    // see the value before it is narrowed. A list of key and value pairs passes as a side because
    // a dictionary can be built from it; 5 can't be turned into one and ends in TypeError.
    const Case cases[] = {
        {"", "ok"},
        {"del S['p_sun']", "invalid: Turbid state requires p_sun, sunlit, and shaded SoA values"},
        {"del S['shaded']", "invalid: Turbid state requires p_sun, sunlit, and shaded SoA values"},
        {"del S['shaded']['converged']", "invalid: shaded Turbid state is missing converged"},
        {"del S['sunlit']['ci']", "invalid: sunlit Turbid state is missing ci"},
        {"S['sunlit']['gs'] = np.ones((3, 1))", "invalid: sunlit.gs must be a one-dimensional sample array"},
        {"S['sunlit']['gs'] = np.ones(4)", "invalid: sunlit.gs must be a one-dimensional sample array"},
        {"S['sunlit']['gs'] = 'abc'", "invalid: sunlit.gs must be a one-dimensional sample array"},
        {"S['p_sun'] = [0.5, 0.5]", "invalid: p_sun must be a one-dimensional sample array"},
        {"S['shaded']['converged'] = [1, 0]", "invalid: shaded.converged must be a sample array"},
        {"S['shaded']['converged'] = [0.0, 1.0, 1.0]", "ok"},
        {"S['shaded']['converged'] = [True, False, True]", "ok"},
        // Values no byte cast may turn into a valid flag.
        {"S['shaded']['converged'] = [0.5, 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        {"S['shaded']['converged'] = [1.5, 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        {"S['sunlit']['converged'] = [257, 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        {"S['sunlit']['converged'] = [2, 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        {"S['sunlit']['converged'] = [-1, 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        {"S['sunlit']['converged'] = [float('nan'), 1, 1]", "invalid: Turbid convergence flag must be zero or one"},
        // Values are checked at publication, not here.
        {"S['sunlit']['apar'][1] = float('nan')", "ok"},
        {"S['sunlit'] = list(S['sunlit'].items())", "ok"},
        {"S['sunlit'] = 5", "TypeError"},
    };
    for (const Case& c : cases) {
        py::dict scope = state_scope(c.statements);
        EXPECT_EQ(python_outcome([&] { parse_turbid_state_input(scope["S"], 3); }), c.expected) << c.statements;
    }
}

}  // namespace
