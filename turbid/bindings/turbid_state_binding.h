// The Python functions of the native binding "transport.turbid_state",
// written once over the scene-manager class: build a state from arrays,
// aggregate it per owner, report residency, validate a token and run the
// weighted-reduction test. Each module registers them under that id with
// its own scene class, words and reduction, in this order.
#pragma once

#include "core/bindings/scene_binding.h"
#include "core/bindings/sequence_items.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_caller.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_input_reader.h"
#include "turbid/bindings/state_token_dict.h"
#include "turbid/scene_tables.h"
#include "turbid/state_reduction.h"
#include "turbid/state_residency.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvik::turbid {

// The words a module writes into its state dictionaries.
struct TurbidStateModuleWords {
    std::string suffix;    // of every function: "_embree"
    std::string backend;   // "embree"
    std::string executor;  // of the build; the others add "_reduction", "_validation", "_weighted_test"
};

// The token's dictionary, then "backend", "workflow" =
// "turbid_state_residency", "executor" and "native" = True: what Python
// holds and passes back as a state token.
pybind11::dict turbid_state_residency_dict(const TurbidStateToken& token, const std::string& backend,
                                           const std::string& executor);

// {"mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"}.
pybind11::dict turbid_moments_dict(const TurbidStateFieldMoments& moments);

// One dictionary per group: ids, leaf area, support, converged, p_sun and
// "fields" mapping each field name to its moments.
pybind11::list turbid_state_groups_list(const std::vector<TurbidStateGroup>& groups);

// The elements of the sequence as text, then parse_turbid_aggregation_fields.
std::vector<TurbidStateField> parse_turbid_aggregation_fields(const pybind11::sequence& fields);

// Whether diagnostics asks for samples: "components" needs requested None,
// "samples" a requested object; anything else is refused. std::invalid_argument.
bool turbid_diagnostics_want_samples(const std::string& diagnostics, const pybind11::handle& requested);

// The requested sample ids in order and their positions in the state;
// repeats repeat. std::invalid_argument "requested Turbid diagnostic sample
// ID is not resident" for an id the state does not hold.
struct TurbidRequestedSamples {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> indices;
};
TurbidRequestedSamples resident_turbid_sample_indices(const TurbidState& state, const pybind11::handle& requested);

// {"sample_id": uint64, "p_sun": float32, then per field its name mapped
// to {"sunlit", "shaded"} float32 arrays}.
pybind11::dict turbid_state_samples_dict(const std::vector<std::uint64_t>& ids,
                                         const TurbidStateSampleDownload& download);

// "states" (ascending state id), the eight counters, the catalogue's
// snapshot hash and publication rows.
pybind11::dict turbid_state_residency_report_dict(const TurbidStateResidencyReport& report);

// Defines _test_turbid_weighted_reduction + suffix on m: reduction(scene,
// values, weights) packaged with the module's words and the executor
// words.executor + "_weighted_test".
template <class Scene, class Reduction>
void register_turbid_weighted_reduction_test(pybind11::module_& m, const TurbidStateModuleWords& words,
                                             Reduction reduction) {
    namespace py = pybind11;
    bindings::def_with_call_turns(
        m, ("_test_turbid_weighted_reduction" + words.suffix).c_str(),
        [words, reduction](Scene& scene, const bindings::SequenceArgument<float>& values,
                           const bindings::SequenceArgument<float>& weights) {
            py::dict result = turbid_moments_dict(reduction(scene, values, weights));
            result["backend"] = words.backend;
            result["workflow"] = "turbid_state_weighted_reduction_test";
            result["executor"] = words.executor + "_weighted_test";
            result["native"] = true;
            return result;
        },
        py::arg("scene"), py::arg("values"), py::arg("weights"),
        "Runs the weighted Turbid reduction on values and leaf-area weights.");
}

// The build entry, on the scene's state commit. The Vulkan module takes its
// three arguments by position only.
template <class Scene>
void register_turbid_state_build(pybind11::module_& m, const TurbidStateModuleWords& words) {
    namespace py = pybind11;
    const auto build = [words](Scene& scene, std::uint64_t domain_id, const py::dict& state) {
        const TurbidSceneTables& live = scene.turbid_tables();
        const TurbidDomain& domain = live.domains.find(domain_id);
        TurbidStateInput input = parse_turbid_state_input(state, domain.pool.samples.size());
        TurbidStateStore staged = live.states;
        const TurbidStateToken token =
            bindings::without_python_lock([&] { return staged.publish(domain, std::move(input)); });
        py::dict result = turbid_state_residency_dict(token, words.backend, words.executor);
        scene.check_turbid_commit_failure("state_packaging");
        scene.commit_turbid_states(staged);
        return result;
    };
    const char* doc = "Publishes a generic TurbidState on a committed domain and returns its token.";
    const std::string name = "_build_turbid_state" + words.suffix;
    if constexpr (bindings::vulkan_python_surface<Scene>()) {
        bindings::def_with_call_turns(m, name.c_str(), build, py::arg("scene"), py::arg("domain_id"), py::arg("state"),
                                      py::pos_only(), doc);
    } else {
        bindings::def_with_call_turns(m, name.c_str(), build, py::arg("scene"), py::arg("domain_id"), py::arg("state"),
                                      doc);
    }
}

// Defines the five functions on m; the two that read a token hold it to
// the module's token words. Each holds the scene's gate; the build and
// the reduction run their native work without the interpreter lock. The
// build changes the scene only through the
// scene's state commit; the others change nothing but the download
// counters, and only on success. weighted_reduction(scene, values,
// weights) is the module's reduction of the test entry.
template <class Scene, class WeightedReduction>
void register_turbid_state_bindings(pybind11::module_& m, const TurbidStateModuleWords& words,
                                    const TurbidTokenWords& tokens, WeightedReduction weighted_reduction) {
    namespace py = pybind11;
    const std::string& suffix = words.suffix;
    register_turbid_state_build<Scene>(m, words);
    bindings::def_with_call_turns(
        m, ("_aggregate_turbid_state" + suffix).c_str(),
        [words, tokens](Scene& scene, const py::dict& token, const py::sequence& fields, const std::string& diagnostics,
                        const py::object& requested_ids) {
            const bool want_samples = turbid_diagnostics_want_samples(diagnostics, requested_ids);
            const TurbidStateToken parsed = read_issued_turbid_state_token(token, tokens);
            const std::vector<TurbidStateField> codes = parse_turbid_aggregation_fields(fields);
            const TurbidSceneTables& live = scene.turbid_tables();
            const std::vector<TurbidStateGroup> groups = bindings::without_python_lock(
                [&] { return scene.reduce_resident_turbid_state(live.states, parsed, live.domains, codes); });
            py::dict result;
            result["state_token"] = token;
            result["groups"] = turbid_state_groups_list(groups);
            result["diagnostics"] = diagnostics;
            result["backend"] = words.backend;
            result["workflow"] = "turbid_state_aggregation";
            result["executor"] = words.executor + "_reduction";
            result["native"] = true;
            if (want_samples) {
                const TurbidState& resolved = live.states.resolve(parsed, live.domains);
                const TurbidRequestedSamples requested = resident_turbid_sample_indices(resolved, requested_ids);
                result["samples"] = turbid_state_samples_dict(
                    requested.ids, scene.download_turbid_state_samples(resolved, requested.indices, codes));
                scene.count_turbid_sample_download();
            } else {
                scene.count_turbid_aggregate_download();
            }
            return result;
        },
        py::arg("scene"), py::arg("token"), py::arg("fields"), py::arg("diagnostics"), py::arg("requested_ids"),
        "Reduces a published TurbidState per owner; with diagnostics='samples' also returns the requested samples.");
    bindings::def_with_call_turns(
        m, ("_debug_turbid_state_residency" + suffix).c_str(),
        [](const Scene& scene) { return turbid_state_residency_report_dict(scene.turbid_state_residency()); },
        py::arg("scene"), "Reports the resident TurbidStates, the state counters and the StateField catalogue.");
    bindings::def_with_call_turns(
        m, ("_validate_turbid_state_token" + suffix).c_str(),
        [words, tokens](const Scene& scene, const py::dict& token) {
            const TurbidSceneTables& live = scene.turbid_tables();
            const TurbidState& state = live.states.resolve(read_issued_turbid_state_token(token, tokens), live.domains);
            py::dict result = turbid_state_residency_dict(state.token, words.backend, words.executor + "_validation");
            result["workflow"] = kStateValidationWorkflow;
            return result;
        },
        py::arg("scene"), py::arg("token"), "Checks that a TurbidState token names the current state of its domain.");
    register_turbid_weighted_reduction_test<Scene>(m, words, weighted_reduction);
}

}  // namespace orvik::turbid
