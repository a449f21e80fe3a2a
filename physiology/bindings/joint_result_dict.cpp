/*
 * Converts a finished joint solve into the Python dictionary returned to the caller, for converged
 * and unconverged runs alike. Two key tables drive the float arrays: each key is looked up to find
 * the result member that holds its data, and a compile-time check proves that every lookup
 * succeeds. Identity keys and state tokens go in first, then arrays, then the iteration summary
 * and the two longwave means. Insertion order is visible in Python, so moving a statement changes
 * the order of the keys.
 */
#include "physiology/bindings/joint_result_dict.h"

#include "core/bindings/field_program_metadata.h"
#include "physiology/bindings/joint_request_reader.h"
#include "physiology/bindings/request_arrays.h"
#include "physiology/plant_results.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_token_dict.h"

#include <pybind11/numpy.h>

#include <span>
#include <vector>

namespace orvik::process {

namespace py = pybind11;
using physiology::JointElementRepresentation;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;

namespace {

constexpr const char* kWorkflow = turbid::kJointThermoPhysiologyWorkflow;

// The float arrays in dictionary order: the state, then the energy terms.
constexpr const char* kStateKeys[] = {"temperature",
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
                                      "phi_f_shaded"};
// Kept apart from the state keys because the formulation and fingerprint entries are inserted
// between the two groups.
constexpr const char* kEnergyKeys[] = {"absorbed_shortwave", "absorbed_longwave",    "emitted_longwave",
                                       "net_radiation",      "net_radiation_sunlit", "net_radiation_shaded",
                                       "sensible_heat",      "sensible_heat_sunlit", "sensible_heat_shaded",
                                       "latent_heat",        "latent_heat_sunlit",   "latent_heat_shaded"};

// The lookup yields a null member pointer for a key it does not know. Checking at compile time
// makes a misspelt key stop the build, where add_float_arrays would otherwise apply that null
// pointer at run time.
constexpr bool all_packed(std::span<const char* const> keys) {
    for (const char* key : keys) {
        if (physiology::joint_packed_array(key) == nullptr) return false;
    }
    return true;
}
static_assert(all_packed(kStateKeys) && all_packed(kEnergyKeys), "every key names a result array");

// Precondition: the keys have passed all_packed, as the lookup result is applied here without a
// null test.
void add_float_arrays(py::dict& d, const JointThermalPublication& result, std::span<const char* const> keys) {
    for (const char* key : keys) d[key] = make_float32_array(result.*physiology::joint_packed_array(key));
}

// The mean absorbed longwave of the elements of one representation, 0.0
// without any; accumulated in double precision.
py::dict absorbed_longwave_mean(const JointThermoPhysiologyRequest& request, const JointThermalPublication& result,
                                JointElementRepresentation r) {
    double sum = 0.0;
    std::size_t count = 0;
    // The loop stops at the shorter of the two lists, so it never reads past the longwave array.
    // The mean is not weighted by area: for mesh, turbid, mesh elements with 100, 200 and 300, the
    // mesh mean is 400 / 2 = 200 and the turbid mean is 200 / 1 = 200.
    for (std::size_t i = 0; i < request.elements.size() && i < result.absorbed_longwave.size(); ++i) {
        if (!request.elements[i].is(r)) continue;
        sum += result.absorbed_longwave[i];
        ++count;
    }
    py::dict d;
    d["absorbed_longwave_mean"] = count == 0 ? 0.0 : sum / static_cast<double>(count);
    return d;
}

}  // namespace

py::dict joint_result_dict(const JointThermoPhysiologyRequest& request, const JointThermalPublication& result,
                           const std::string& backend, const std::string& executor,
                           const backend::FieldProgramSelection& selection) {
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = kWorkflow;
    d["executor"] = executor;
    d["native"] = true;
    backend::add_field_program_metadata(d, selection);

    py::dict tokens;
    // Each token carries the same four identity keys as the top level, written after the token's
    // own fields so that these values win. Tokens are keyed by integer domain id; if two entries
    // shared an id, the later one would replace the earlier. Without tokens the key still appears,
    // with an empty dictionary.
    for (const physiology::JointTurbidTokenEntry& entry : result.turbid_state_tokens) {
        py::dict token = turbid::turbid_state_token_dict(entry.token);
        token["backend"] = backend;
        token["workflow"] = kWorkflow;
        token["executor"] = executor;
        token["native"] = true;
        tokens[py::int_(entry.domain_id)] = token;
    }
    d["turbid_state_tokens"] = tokens;

    add_float_arrays(d, result, kStateKeys);
    d["formulation"] = make_vector_array(result.formulation);
    d["environment_fingerprint"] = result.environment_fingerprint;
    d["fingerprint_schema_version"] = physiology::kEnvironmentFingerprintSchemaVersion;
    add_float_arrays(d, result, kEnergyKeys);

    d["iterations"] = result.iterations;
    // The comparison makes this a Python bool instead of a number. When it is false,
    // execute_joint_thermo_physiology still returns this dictionary but does not publish the
    // result to the scene.
    d["converged"] = result.converged != 0;
    d["max_temperature_change"] = result.max_temperature_change;
    d["max_energy_residual"] = result.max_energy_residual;
    d["max_physiology_change"] = result.max_physiology_change;
    // Both summaries are present whatever the request contains, so a mesh-only run still has a
    // turbid entry.
    d["mesh"] = absorbed_longwave_mean(request, result, JointElementRepresentation::mesh);
    d["turbid"] = absorbed_longwave_mean(request, result, JointElementRepresentation::turbid);
    return d;
}

}  // namespace orvik::process
