/*
 * Checks the functions that take a Python request dictionary and a callable executor, read and
 * validate the request, run the executor and return its result as a dictionary. The request
 * builders supply valid input for one element, and text appended to it adds or replaces entries.
 * CountingExecutors supplies executors that do no physics: they size their outputs to the request
 * and count their calls. The count shows that a refused request stops before the executor, while
 * the result tests look at what was handed over and what came back.
 */
#include "physiology/bindings/plant_process_bodies.h"

#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace py = pybind11;
using namespace orvik::physiology;
using orvik::test::keys_of;
using orvik::test::python_outcome;

namespace {

// One light-limited leaf; "extra" entries are added to the dictionary.
py::dict physiology_request(const std::string& extra = "") {
    // The text is one Python dictionary literal with extra placed at its end, so extra must begin
    // with a comma. When a key occurs twice in a literal the last value wins, which is how ",
    // 'wind': [-1.0]" replaces the valid wind given here.
    const std::string text =
        "{'apar': [[600.0, 400.0]], 'temperature': [298.15], 'co2': [400.0], 'relative_humidity': [0.5], "
        "'vpd': [1000.0], 'pressure': [101325.0], 'wind': [1.5], 'vcmax25': [1000.0], 'jmax25': [100.0], "
        "'rd25': [1.0], 'ball_berry_slope': [0.0], 'ball_berry_intercept': [1e5], 'quantum_yield': [0.03], "
        "'max_iterations': 50, 'tolerance': 1e-4" +
        extra + "}";
    return orvik::test::numpy_eval(text.c_str()).cast<py::dict>();
}

// The columns of the energy balance, with a leading comma so that they can be appended to a
// request. The dynamic flag is left out, because the test sets it separately.
const char* kEnergy =
    ", 'absorbed_shortwave': [500.0], 'absorbed_longwave': [650.0], 'air_temperature': [298.15], "
    "'vapor_pressure': [1500.0], 'emissivity': [0.97], 'sidedness': [2.0], 'leaf_width': [0.05], "
    "'stomata_sides': [1.0]";

// A valid request for one element and one band, also used for the absorbed PAR case. As above,
// extra starts with a comma and may replace a key. formulation is written as a uint8 array because
// a plain list is refused.
py::dict static_request(const std::string& extra = "") {
    const std::string text =
        "{'absorbed_top': [[200.0]], 'absorbed_bottom': [[0.0]], 'absorbed_direct': [[150.0]], "
        "'wavelengths': [600.0], 'sunlit_fraction': [0.5], 'material_ids': [0], 'material_active': [1], "
        "'material_fluorescent': [1], 'formulation': np.array([1], np.uint8), "
        "'absorption_driver_fraction': [[1.0]], 'temperature_sunlit': [303.15], 'temperature_shaded': [298.15], "
        "'vcmax25': [1000.0], 'jmax25': [100.0], 'rd25': [1.0], 'ball_berry_slope': [0.0], "
        "'ball_berry_intercept': [1e5], 'quantum_yield': [0.03], 'co2': 400.0, 'relative_humidity': 0.5, "
        "'pressure': 101325.0, 'oxygen': 209.0, 'vapor_pressure': 1500.0, 'max_iterations': 50, "
        "'tolerance': 1e-4" +
        extra + "}";
    return orvik::test::numpy_eval(text.c_str()).cast<py::dict>();
}

// Executors that size every output to the request and count their calls.
struct CountingExecutors {
    int calls = 0;
    // The request of the latest solver call, kept so that a test can look at its flags and sizes
    // after the call has returned.
    PhysiologyRequest seen;

    // The returned callable holds a pointer to this object, which must therefore outlive it. The
    // same goes for the two executors below.
    orvik::process::PhysiologySolverRun solver() {
        return [this](PhysiologyResult& r, const PhysiologyRequest& q) {
            ++calls;
            seen = q;
            const std::size_t n = static_cast<std::size_t>(q.n_elements);
            // Looping over a braced list of pointers works because these vectors share one type;
            // an output of another type needs a statement of its own, as converged has.
            for (auto* v :
                 {&r.an, &r.gs, &r.ci, &r.phi_f, &r.temperature, &r.net_radiation, &r.sensible_heat, &r.latent_heat}) {
                v->assign(n, 0.0f);
            }
            r.converged.assign(n, 1);
            r.execution = orvik::native_execution_record(orvik::kNativeBackendEmbree,
                                                         orvik::kNativeWorkflowPhysiologySolver, "test");
        };
    }

    // fingerprints_short_by leaves the fingerprint output that many entries too short, to provoke
    // the length check. It must not exceed the element count, because the subtraction is unsigned
    // and would wrap to a huge size.
    orvik::process::StaticPhotosynthesisRun photosynthesis(std::size_t fingerprints_short_by = 0) {
        return [this, fingerprints_short_by](PhotosynthesisProcessResult& r, const PhotosynthesisProcessRequest& q) {
            ++calls;
            const std::size_t n = static_cast<std::size_t>(q.n_elements);
            for (auto* v : {&r.temperature, &r.an, &r.gs, &r.phi_f, &r.apar, &r.apar_total, &r.temperature_sunlit,
                            &r.temperature_shaded, &r.sunlit_fraction, &r.apar_sunlit, &r.apar_shaded,
                            &r.apar_total_sunlit, &r.apar_total_shaded, &r.an_sunlit, &r.an_shaded}) {
                v->assign(n, 0.0f);
            }
            for (auto* v : {&r.active_mask, &r.converged, &r.formulation}) v->assign(n, 0);
            // With one element, a shortfall of 1 gives 1 - 1 = 0 entries, and the default of 0
            // gives the full one.
            r.environment_fingerprint.assign(n - fingerprints_short_by, 1);
            r.execution = orvik::native_execution_record(orvik::kNativeBackendEmbree,
                                                         orvik::kNativeWorkflowPhotosynthesisProcessStatic, "test");
        };
    }

    // This executor returns its result by value, whereas the other two fill a result passed by
    // reference.
    orvik::process::AbsorbedParRun absorbed_par() {
        return [this](const AbsorbedParRequest& q) {
            ++calls;
            AbsorbedParResult r;
            const std::size_t n = static_cast<std::size_t>(q.n_elements);
            for (auto* v :
                 {&r.apar, &r.apar_total, &r.apar_sunlit, &r.apar_shaded, &r.apar_total_sunlit, &r.apar_total_shaded}) {
                v->assign(n, 0.0f);
            }
            r.execution = orvik::native_execution_record(orvik::kNativeBackendEmbree,
                                                         orvik::kNativeWorkflowAbsorbedParExtraction, "test");
            return r;
        };
    }
};

// Each case breaks a valid request in one way and expects an exact message together with a call
// count of zero. The cases cover a missing key, a wrong shape or type, and values outside their
// range, so a check moved behind the executor call would show up here.
TEST(PlantProcessBodies, NothingReachesTheExecutorBeforeEveryCheckHasPassed) {
    const struct {
        const char* name;
        std::function<void(CountingExecutors&)> call;
        const char* outcome;
    } cases[] = {
        {"solver, missing key",
         [](CountingExecutors& x) {
             py::dict r = physiology_request();
             PyDict_DelItemString(r.ptr(), "quantum_yield");
             orvik::process::solve_physiology(r, x.solver());
         },
         "KeyError"},
        {"solver, shape",
         [](CountingExecutors& x) {
             // The appended apar replaces the valid one and is a flat list, so it lacks the band
             // dimension.
             orvik::process::solve_physiology(physiology_request(", 'apar': [600.0]"), x.solver());
         },
         "runtime: apar must have shape [element, band]"},
        {"solver, validation",
         [](CountingExecutors& x) {
             orvik::process::solve_physiology(physiology_request(", 'wind': [-1.0]"), x.solver());
         },
         "invalid: physiology input is outside its physical domain: wind[0] = -1, must not be negative"},
        {"static, formulation",
         [](CountingExecutors& x) {
             // NumPy makes a signed integer array of this list, and formulation is not converted
             // to uint8. The message carries the "runtime" label, which fits py::value_error being
             // a std::runtime_error.
             orvik::process::execute_photosynthesis_process_static(static_request(", 'formulation': [1]"),
                                                                   x.photosynthesis());
         },
         "runtime: formulation must be a contiguous one-dimensional uint8 array"},
        {"static, validation",
         [](CountingExecutors& x) {
             orvik::process::execute_photosynthesis_process_static(static_request(", 'oxygen': 0.0"),
                                                                   x.photosynthesis());
         },
         "invalid: photosynthesis oxygen must be finite and positive: oxygen = 0"},
        {"absorbed PAR, selected set",
         [](CountingExecutors& x) {
             // Supplies one selected spectrum without the entries that belong with it, and the
             // incomplete set is refused.
             orvik::process::extract_absorbed_par(static_request(", 'selected_absorbed_direct': [[1.0]]"),
                                                  x.absorbed_par());
         },
         "runtime: selected absorbed spectra must share [element, band] shape and absorption_partition_valid "
         "must have [element] shape"},
    };
    for (const auto& c : cases) {
        // New executors for each case, so the count of zero belongs to this case alone.
        CountingExecutors x;
        EXPECT_EQ(python_outcome([&] { c.call(x); }), c.outcome) << c.name;
        EXPECT_EQ(x.calls, 0) << c.name;
    }
}

// Both rounds send the same energy columns and differ in the flag alone. Without it the solver
// sees an empty leaf_width and the payload has 5 keys; with it leaf_width has one entry and the
// payload has 9. Sending the columns is therefore not enough to switch the energy balance on.
TEST(PlantProcessBodies, SolverPassesTheEnergySpansOnlyWithTheDynamicFlag) {
    for (const bool dynamic : {false, true}) {
        CountingExecutors x;
        const std::string extra = std::string(kEnergy) + (dynamic ? ", 'dynamic_energy_balance': 1" : "");
        const py::dict result = orvik::process::solve_physiology(physiology_request(extra), x.solver());
        EXPECT_EQ(x.calls, 1);
        EXPECT_EQ(x.seen.dynamic_energy_balance, dynamic ? 1 : 0);
        // The request mentions neither this flag nor the next, so 1 is what the function fills in
        // for both.
        EXPECT_EQ(x.seen.solve_leaf_temperature, 1);
        EXPECT_EQ(x.seen.return_photosynthesis, 1);
        EXPECT_EQ(x.seen.leaf_width.size(), dynamic ? 1u : 0u);
        EXPECT_EQ(keys_of(result["payload"].cast<py::dict>()).size(), dynamic ? 9u : 5u);
    }
}

// This check comes after the executor has run: zero fingerprints for one element must raise an
// error and not give a dictionary with a short array. The second call, with a full result, shows
// that the refusal comes from the missing entry.
TEST(PlantProcessBodies, StaticBodyRefusesAResultShortOfFingerprints) {
    CountingExecutors x;
    EXPECT_EQ(python_outcome([&] {
                  orvik::process::execute_photosynthesis_process_static(static_request(), x.photosynthesis(1));
              }),
              "runtime: native static photosynthesis fingerprint length mismatch");
    const py::dict result = orvik::process::execute_photosynthesis_process_static(static_request(), x.photosynthesis());
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"payload", "_execution"}));
    // back() looks at the last key, so the schema version must stay at the end of the payload.
    EXPECT_EQ(keys_of(result["payload"].cast<py::dict>()).back(), "fingerprint_schema_version");
}

}  // namespace
