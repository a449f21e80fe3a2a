// The Python functions of the native binding "transport.turbid_field",
// written once over the scene-manager class: build a TurbidField on a
// published state, look it up at points, inspect it and the scene's field
// residency. Each module registers them under that id with its own scene
// class and words, in this order.
#pragma once

#include "core/bindings/checked_array.h"
#include "core/execution_record.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_caller.h"
#include "turbid/bindings/field_token_dict.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_token_dict.h"
#include "turbid/field_lookup.h"
#include "turbid/field_residency.h"
#include "turbid/field_spectral_sources.h"
#include "turbid/scene_tables.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::turbid {

// The words a module writes into its field dictionaries.
struct TurbidFieldModuleWords {
    std::string suffix;           // of every function: "_embree"
    std::uint8_t backend = 0;     // its native backend code
    std::string build_executor;   // "embree.cpp.turbid_field"
    std::string lookup_executor;  // "embree.cpp.turbid_field_lookup"
    std::string thermal_executor;
    std::string sif_executor;
    // The scene assembles every field's tree on its device at commit
    // (TurbidFieldRegistry::build_or_reuse_vulkan).
    bool device_topology = false;
};

using TurbidFieldPoints = bindings::CheckedArray<float, pybind11::array::c_style | pybind11::array::forcecast>;

// The query rows of a lookup after its shape and value checks, and the
// per-row selectors when all three arrays were given. std::invalid_argument
// with the lookup's messages, in its order (the selector arrays after the
// token and kind, which the caller reads in between).
// The normals are read as unit vectors (orvik::unit_directions): a device
// that bins them in single precision loses one whose squared length
// overflows or underflows.
struct TurbidFieldLookupQuery {
    std::size_t rows = 0;
    const float* positions = nullptr;
    const float* given_normals = nullptr;
    std::vector<float> unit_normals;  // empty where every given normal is unit

    const float* normals() const { return unit_normals.empty() ? given_normals : unit_normals.data(); }
};
TurbidFieldLookupQuery check_turbid_field_lookup_points(const TurbidFieldPoints& positions,
                                                        const TurbidFieldPoints& normals);
std::optional<std::vector<TurbidFieldOwnerSelector>> read_turbid_field_selectors(const pybind11::object& owner_ids,
                                                                                 const pybind11::object& medium_ids,
                                                                                 const pybind11::object& aliases,
                                                                                 std::size_t rows);

// The field's tree, statistics, the backend's downloads and the residency
// summary, in the debug dictionary's order.
pybind11::dict turbid_field_debug_dict(const TurbidField& field, double integrated_source,
                                       const std::pair<std::vector<float>, std::vector<float>>& sources,
                                       const TurbidFieldResidencyReport& report);

// {"fields": [{"field_id", "domain_id", "field_revision",
// "buffer_generation_id"}...], then the seven counters}.
pybind11::dict turbid_field_residency_dict(const TurbidFieldResidencyReport& report);

// The token's dictionary with the source executor and workflow, then
// "state_token" (the object passed in).
pybind11::dict turbid_source_result_dict(const TurbidFieldToken& token, std::uint8_t backend,
                                         const std::string& executor, const char* workflow,
                                         const pybind11::dict& state_token);

// The values of an array argument, in its memory order.
inline std::span<const float> array_values(const TurbidFieldPoints& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// Defines the six functions on m; those that read a token hold it to the
// module's token words. Each holds the scene's gate; the builds and the
// lookup run their native work without the interpreter lock. The build
// changes the scene only through the
// scene's field commit, after the "field_packaging" checkpoint; the others
// change nothing.
template <class Scene>
void register_turbid_field_bindings(pybind11::module_& m, const TurbidFieldModuleWords& words,
                                    const TurbidTokenWords& tokens) {
    namespace py = pybind11;
    const std::string& suffix = words.suffix;
    bindings::def_with_call_turns(
        m, ("_build_turbid_field" + suffix).c_str(),
        [words, tokens](Scene& scene, const py::dict& state_token, const py::dict& channels,
                        std::uint64_t memory_budget) {
            const TurbidStateToken token = read_issued_turbid_state_token(state_token, tokens);
            const TurbidSceneTables& live = scene.turbid_tables();
            TurbidFieldRegistry staged = live.fields;
            const TurbidFieldChannels parsed = parse_turbid_field_channels(channels);
            const TurbidFieldToken built = bindings::without_python_lock([&] {
                return words.device_topology
                           ? staged.build_or_reuse_vulkan(live.domains, live.states, token, parsed, memory_budget)
                           : staged.build_or_reuse(live.domains, live.states, token, parsed, memory_budget);
            });
            py::dict result = turbid_field_token_dict(built, words.backend, words.build_executor);
            scene.check_turbid_commit_failure("field_packaging");
            scene.commit_turbid_fields(staged);
            return result;
        },
        py::arg("scene"), py::arg("state_token"), py::arg("channels"), py::arg("memory_budget"), py::pos_only(),
        "Builds (or reuses) the TurbidField of a published state's domain and returns its token.");
    bindings::def_with_call_turns(
        m, ("_lookup_turbid_field" + suffix).c_str(),
        [words, tokens](Scene& scene, const py::dict& token, const TurbidFieldPoints& positions,
                        const TurbidFieldPoints& normals, const std::string& kind, const py::object& owner_ids,
                        const py::object& medium_ids, const py::object& resolved_alias_medium_ids) {
            const TurbidFieldLookupQuery query = check_turbid_field_lookup_points(positions, normals);
            const TurbidFieldToken parsed = read_issued_turbid_field_token(token, tokens);
            const TurbidFieldChannel channel = parse_turbid_field_channel(kind);
            const auto selectors =
                read_turbid_field_selectors(owner_ids, medium_ids, resolved_alias_medium_ids, query.rows);
            const auto results = bindings::without_python_lock([&] {
                return scene.lookup_resident_turbid_field(parsed, query.positions, query.normals(), query.rows, channel,
                                                          selectors ? selectors->data() : nullptr);
            });
            const auto n = static_cast<py::ssize_t>(query.rows);
            py::array_t<float> values(n);
            py::array_t<std::uint32_t> matched(n);
            py::array_t<std::uint32_t> fallback(n);
            for (std::size_t i = 0; i < query.rows; ++i) {
                values.mutable_data()[i] = results[i].value;
                matched.mutable_data()[i] = results[i].matched_depth;
                fallback.mutable_data()[i] = results[i].fallback_depth;
            }
            py::dict result;
            result["field_token"] = token;
            result["values"] = values;
            result["matched_depth"] = matched;
            result["fallback_depth"] = fallback;
            result["backend"] = bindings::backend_name(words.backend);
            result["workflow"] = "turbid_field_lookup";
            result["executor"] = words.lookup_executor;
            result["native"] = true;
            return result;
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none(),
        "Looks a TurbidField channel up at points and leaf normals.");
    bindings::def_with_call_turns(
        m, ("_debug_turbid_field" + suffix).c_str(),
        [tokens](const Scene& scene, const py::dict& field_token) {
            const TurbidFieldToken token = read_issued_turbid_field_token(field_token, tokens);
            const TurbidSceneTables& live = scene.turbid_tables();
            const TurbidField& field = live.fields.resolve(token, live.domains, live.states);
              // Only a field with a source has source tables to download.
            const auto sources = field.spectral_source_kind != 0 ? scene.download_turbid_field_sources(field)
                                                                 : std::pair<std::vector<float>, std::vector<float>>{};
            return turbid_field_debug_dict(field, scene.download_turbid_field_integrated_source(field), sources,
                                           scene.turbid_field_residency());
        },
        "Reports a resident TurbidField's tree, statistics and sources.");
    bindings::def_with_call_turns(
        m, ("_debug_turbid_field_residency" + suffix).c_str(),
        [](const Scene& scene) { return turbid_field_residency_dict(scene.turbid_field_residency()); },
        "Reports the resident TurbidFields and the field counters.");
    bindings::def_with_call_turns(
        m, ("_build_turbid_thermal_source" + suffix).c_str(),
        [words, tokens](Scene& scene, const py::dict& state_token, const TurbidFieldPoints& wavelengths,
                        const TurbidFieldPoints& emissivity, std::uint64_t memory_budget) {
            const TurbidStateToken token = read_issued_turbid_state_token(state_token, tokens);
            const TurbidThermalSourceInput input{array_values(wavelengths), array_values(emissivity)};
            check_turbid_thermal_source_input(token, input, wavelengths.ndim() == 1, emissivity.ndim() == 1);
            const TurbidSceneTables& live = scene.turbid_tables();
            TurbidFieldRegistry staged = live.fields;
            const TurbidFieldToken built = bindings::without_python_lock([&] {
                return attach_turbid_thermal_source(staged, live.domains, live.states, token, input, memory_budget,
                                                    words.device_topology);
            });
            py::dict result = turbid_source_result_dict(built, words.backend, words.thermal_executor,
                                                        kThermalSourceWorkflow, state_token);
            result["wavelengths"] = py::array_t<float>(wavelengths.size(), wavelengths.data());
            result["emissivity"] = py::array_t<float>(emissivity.size(), emissivity.data());
            scene.check_turbid_commit_failure("thermal_source_packaging");
            scene.commit_turbid_fields(staged);
            return result;
        },
        py::arg("scene"), py::arg("state_token"), py::arg("wavelengths"), py::arg("emissivity"),
        py::arg("memory_budget"), py::pos_only(),
        "Attaches a thermal source (Planck radiance of the leaf temperatures) to a state's TurbidField.");
    bindings::def_with_call_turns(
        m, ("_build_turbid_sif_source" + suffix).c_str(),
        [words, tokens](Scene& scene, const py::dict& state_token, const TurbidFieldPoints& emission,
                        const TurbidFieldPoints& excitation, const TurbidFieldPoints& forward,
                        const TurbidFieldPoints& backward, float static_yield_override, std::uint64_t memory_budget) {
            const TurbidStateToken token = read_issued_turbid_state_token(state_token, tokens);
            const TurbidSifSourceInput input{array_values(emission), array_values(excitation), array_values(forward),
                                             array_values(backward), static_yield_override};
            const auto shaped = [&](const TurbidFieldPoints& matrix) {
                return matrix.ndim() == 2 && matrix.shape(0) == emission.size() && matrix.shape(1) == excitation.size();
            };
            check_turbid_sif_source_input(token, input, emission.ndim() == 1, excitation.ndim() == 1,
                                          shaped(forward) && shaped(backward));
            const TurbidSceneTables& live = scene.turbid_tables();
            TurbidFieldRegistry staged = live.fields;
            const TurbidFieldToken built = bindings::without_python_lock([&] {
                return attach_turbid_sif_source(staged, live.domains, live.states, token, input, memory_budget,
                                                words.device_topology);
            });
            py::dict result =
                turbid_source_result_dict(built, words.backend, words.sif_executor, kSifSourceWorkflow, state_token);
            result["emission_wavelengths"] = py::array_t<float>(emission.size(), emission.data());
            result["excitation_wavelengths"] = py::array_t<float>(excitation.size(), excitation.data());
            result["static_yield_override"] = static_yield_override;
            scene.check_turbid_commit_failure("sif_source_packaging");
            scene.commit_turbid_fields(staged);
            return result;
        },
        py::arg("scene"), py::arg("state_token"), py::arg("emission_wavelengths"), py::arg("excitation_wavelengths"),
        py::arg("forward_sif_matrix"), py::arg("backward_sif_matrix"), py::arg("static_yield_override"),
        py::arg("memory_budget"), py::pos_only(),
        "Attaches a fluorescence source (yields times the absorbed excitation) to a state's TurbidField.");
}

}  // namespace orvik::turbid
