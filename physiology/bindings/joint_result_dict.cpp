#include "physiology/bindings/joint_result_dict.h"

#include "core/bindings/field_program_metadata.h"
#include "physiology/bindings/joint_request_reader.h"
#include "physiology/plant_results.h"
#include "turbid/bindings/state_token_dict.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

namespace orvik::process {

namespace py = pybind11;
using physiology::JointElementRepresentation;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;

namespace {

constexpr const char* kWorkflow = "joint_thermo_physiology";

struct ResultArray {
    const char* key;
    std::vector<float> JointThermalPublication::* member;
};
using P = JointThermalPublication;
constexpr ResultArray kStateArrays[] = {
    {"temperature", &P::temperature},
    {"sunlit_fraction", &P::sunlit_fraction},
    {"temperature_sunlit", &P::temperature_sunlit},
    {"temperature_shaded", &P::temperature_shaded},
    {"an", &P::an},
    {"an_sunlit", &P::an_sunlit},
    {"an_shaded", &P::an_shaded},
    {"gs", &P::gs},
    {"gs_sunlit", &P::gs_sunlit},
    {"gs_shaded", &P::gs_shaded},
    {"phi_f", &P::phi_f},
    {"phi_f_sunlit", &P::phi_f_sunlit},
    {"phi_f_shaded", &P::phi_f_shaded},
};
constexpr ResultArray kEnergyArrays[] = {
    {"absorbed_shortwave", &P::absorbed_shortwave},
    {"absorbed_longwave", &P::absorbed_longwave},
    {"emitted_longwave", &P::emitted_longwave},
    {"net_radiation", &P::net_radiation},
    {"net_radiation_sunlit", &P::net_radiation_sunlit},
    {"net_radiation_shaded", &P::net_radiation_shaded},
    {"sensible_heat", &P::sensible_heat},
    {"sensible_heat_sunlit", &P::sensible_heat_sunlit},
    {"sensible_heat_shaded", &P::sensible_heat_shaded},
    {"latent_heat", &P::latent_heat},
    {"latent_heat_sunlit", &P::latent_heat_sunlit},
    {"latent_heat_shaded", &P::latent_heat_shaded},
};

// The mean absorbed longwave of the elements of one representation, 0.0
// without any; accumulated in double precision.
py::dict absorbed_longwave_mean(const JointThermoPhysiologyRequest& request, const JointThermalPublication& result,
                                JointElementRepresentation r) {
    double sum = 0.0;
    std::size_t count = 0;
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
    for (const physiology::JointTurbidTokenEntry& entry : result.turbid_state_tokens) {
        py::dict token = turbid::turbid_state_token_dict(entry.token);
        token["backend"] = backend;
        token["workflow"] = kWorkflow;
        token["executor"] = executor;
        token["native"] = true;
        tokens[py::int_(entry.domain_id)] = token;
    }
    d["turbid_state_tokens"] = tokens;

    for (const ResultArray& a : kStateArrays) d[a.key] = make_float32_array(result.*a.member);
    py::array_t<std::uint8_t> formulation(static_cast<py::ssize_t>(result.formulation.size()));
    if (!result.formulation.empty()) {
        std::memcpy(formulation.mutable_data(), result.formulation.data(), result.formulation.size());
    }
    d["formulation"] = formulation;
    d["environment_fingerprint"] = result.environment_fingerprint;
    d["fingerprint_schema_version"] = physiology::kEnvironmentFingerprintSchemaVersion;
    for (const ResultArray& a : kEnergyArrays) d[a.key] = make_float32_array(result.*a.member);

    d["iterations"] = result.iterations;
    d["converged"] = result.converged != 0;
    d["max_temperature_change"] = result.max_temperature_change;
    d["max_energy_residual"] = result.max_energy_residual;
    d["max_physiology_change"] = result.max_physiology_change;
    d["mesh"] = absorbed_longwave_mean(request, result, JointElementRepresentation::mesh);
    d["turbid"] = absorbed_longwave_mean(request, result, JointElementRepresentation::turbid);
    return d;
}

}  // namespace orvik::process
