// The plant-process executors on CUDA: request checks first, then the device
// arrays, one launch per solve and the downloads the request asks for.
#include "backends/optix/processes/plant_process_executors.h"

#include <stdexcept>
#include <utility>

#include "backends/optix/processes/plant_process_records.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/execution_record.h"
#include "core/scene/native_field_scene.h"

namespace orvik::optix {

using namespace orvik::physiology;

namespace {

// The workspace's float slots.
enum PhysiologySlot : int {
    kApar = 0,
    kTemperature = 1,
    kFirstParameter = 2,  // co2 .. quantum_yield
    kAn = 10,
    kGs,
    kCi,
    kPhiF,
    kAbsorbedShortwave = 14,
    kAbsorbedLongwave,
    kFirstEnergyInput = 16,  // air_temperature .. stomata_sides
    kTemperatureOut = 24,
    kNetRadiation,
    kSensibleHeat,
    kLatentHeat,
    kPhysiologySlots
};

template <class T>
std::vector<T> downloaded(const DeviceArray<T>& array) {
    std::vector<T> host(array.count);
    array.download(host);
    return host;
}

}  // namespace

backend::FieldProgramSelection select_process_field_program(const SceneManager* scene,
                                                            std::string_view source_identity) {
    if (scene == nullptr) return {};
    const SceneDescription& description = *scene;
    if (!description.field_program_state().has_requirements()) return {};
    const NativeFieldScene native(description);
    const char* program = description.num_optical_turbid_media() > 0 ? "turbid" : "mesh";
    return backend::select_process_field_program(description.field_program_state(), native.data(), "optix", program,
                                                 source_identity);
}

// --- physiology ----------------------------------------------------------------------------

PhysiologyWorkspace::PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_count)
    : n_elements_(n_elements), apar_count_(apar_count), converged_(n_elements) {
    slots_.reserve(kPhysiologySlots);
    slots_.push_back(std::make_unique<Floats>(apar_count));
    while (slots_.size() < kPhysiologySlots) slots_.push_back(std::make_unique<Floats>(n_elements));
}

PhysiologyResult PhysiologyWorkspace::solve(const PhysiologyRequest& request) {
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != n_elements_ || request.apar_size() != apar_count_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    const bool energy_balance = request.dynamic_energy_balance != 0;
    slot(kApar).upload(request.apar);
    slot(kTemperature).upload(request.temperature);
    const std::vector<float> zeros(n_elements_, 0.0f);
    // The energy-balance inputs are zeros outside that mode.
    const auto energy = [&](F32Span values) { return energy_balance ? values : F32Span(zeros); };
    if (!inputs_uploaded_) {
        const F32Span parameters[] = {request.co2,
                                      request.relative_humidity,
                                      request.vcmax25,
                                      request.jmax25,
                                      request.rd25,
                                      request.ball_berry_slope,
                                      request.ball_berry_intercept,
                                      request.quantum_yield};
        for (int k = 0; k < 8; ++k) slot(kFirstParameter + k).upload(parameters[k]);
        const F32Span inputs[] = {
            request.air_temperature, request.vapor_pressure, request.pressure,   request.wind,
            request.emissivity,      request.sidedness,      request.leaf_width, request.stomata_sides};
        for (int k = 0; k < 8; ++k) slot(kFirstEnergyInput + k).upload(energy(inputs[k]));
        energy_balance_ = energy_balance;
        inputs_uploaded_ = true;
    } else if (energy_balance != energy_balance_) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    slot(kAbsorbedShortwave).upload(energy(request.absorbed_shortwave));
    slot(kAbsorbedLongwave).upload(energy(request.absorbed_longwave));

    DevicePhysiologyRequest q;
    q.n_elements = request.n_elements;
    q.n_bands = request.n_bands;
    q.apar = slot(kApar).data;
    q.temperature = slot(kTemperature).data;
    const float** parameters[] = {&q.co2,
                                  &q.relative_humidity,
                                  &q.vcmax25,
                                  &q.jmax25,
                                  &q.rd25,
                                  &q.ball_berry_slope,
                                  &q.ball_berry_intercept,
                                  &q.quantum_yield};
    for (int k = 0; k < 8; ++k) *parameters[k] = slot(kFirstParameter + k).data;
    q.dynamic_energy_balance = energy_balance ? 1 : 0;
    q.solve_leaf_temperature = request.solve_leaf_temperature != 0 ? 1 : 0;
    q.absorbed_shortwave = slot(kAbsorbedShortwave).data;
    q.absorbed_longwave = slot(kAbsorbedLongwave).data;
    const float** inputs[] = {&q.air_temperature, &q.vapor_pressure, &q.pressure,   &q.wind,
                              &q.emissivity,      &q.sidedness,      &q.leaf_width, &q.stomata_sides};
    for (int k = 0; k < 8; ++k) *inputs[k] = slot(kFirstEnergyInput + k).data;
    q.max_iterations = request.max_iterations;
    q.tolerance = request.tolerance;
    launch_solve_physiology(
        q, {slot(kAn).data, slot(kGs).data, slot(kCi).data, slot(kPhiF).data, converged_.data,
            slot(kTemperatureOut).data, slot(kNetRadiation).data, slot(kSensibleHeat).data, slot(kLatentHeat).data});

    PhysiologyResult result;
    result.converged = downloaded(converged_);
    if (energy_balance) result.temperature = downloaded(slot(kTemperatureOut));
    if (request.return_photosynthesis != 0) {
        result.an = downloaded(slot(kAn));
        result.gs = downloaded(slot(kGs));
        result.ci = downloaded(slot(kCi));
        result.phi_f = downloaded(slot(kPhiF));
        if (energy_balance) {
            result.net_radiation = downloaded(slot(kNetRadiation));
            result.sensible_heat = downloaded(slot(kSensibleHeat));
            result.latent_heat = downloaded(slot(kLatentHeat));
        }
    }
    result.execution =
        native_execution_record(kNativeBackendOptix, kNativeWorkflowPhysiologySolver, "optix.cuda.physiology_solver");
    return result;
}

void run_physiology_solver(Simulator&, PhysiologyResult& result, const PhysiologyRequest& request) {
    request.validate();
    const std::uint64_t apar_count = request.apar_size();
    if (request.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(static_cast<std::uint64_t>(request.n_elements), apar_count);
    result = workspace.solve(request);
}

// --- fixed energy --------------------------------------------------------------------------

FixedEnergyArrays::FixedEnergyArrays(std::uint64_t n)
    : active(n), temperature(n), absorbed_shortwave(n), absorbed_longwave(n), emissivity(n), sidedness(n),
      sensible_derivative(n), latent_coefficient(n), ground_heat(n), temperature_out(n), net_radiation(n),
      sensible_heat(n), latent_heat(n), emitted_longwave(n), converged(n) {}

FixedEnergySolver::FixedEnergySolver(const EnergyBalanceProcessRequest& request, FixedEnergyArrays& arrays)
    : request_(request), arrays_(arrays) {}

void FixedEnergySolver::upload_constants() const {
    arrays_.active.upload(request_.active);
    arrays_.emissivity.upload(request_.emissivity);
    arrays_.sidedness.upload(request_.sidedness);
    arrays_.sensible_derivative.upload(request_.sensible_derivative);
    arrays_.latent_coefficient.upload(request_.latent_coefficient);
    arrays_.ground_heat.upload(request_.ground_heat);
}

FixedEnergyResult FixedEnergySolver::solve(std::span<const float> temperature,
                                           std::span<const float> absorbed_shortwave,
                                           std::span<const float> absorbed_longwave, bool solve) {
    if (request_.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    arrays_.temperature.upload(temperature);
    if (!shortwave_uploaded_) {
        arrays_.absorbed_shortwave.upload(absorbed_shortwave);
        shortwave_uploaded_ = true;
    }
    arrays_.absorbed_longwave.upload(absorbed_longwave);

    DeviceFixedEnergyRequest q;
    q.n_elements = request_.n_elements;
    q.active = arrays_.active.data;
    q.temperature = arrays_.temperature.data;
    q.absorbed_shortwave = arrays_.absorbed_shortwave.data;
    q.absorbed_longwave = arrays_.absorbed_longwave.data;
    q.emissivity = arrays_.emissivity.data;
    q.sidedness = arrays_.sidedness.data;
    q.sensible_derivative = arrays_.sensible_derivative.data;
    q.latent_coefficient = arrays_.latent_coefficient.data;
    q.ground_heat = arrays_.ground_heat.data;
    q.air_temperature = request_.air_temperature;
    q.vapor_pressure = request_.vapor_pressure;
    q.newton_max_iterations = solve ? request_.newton_max_iterations : 0;
    q.newton_tolerance = request_.newton_tolerance;
    launch_solve_fixed_energy(q, {arrays_.temperature_out.data, arrays_.net_radiation.data, arrays_.sensible_heat.data,
                                  arrays_.latent_heat.data, arrays_.emitted_longwave.data, arrays_.converged.data});

    FixedEnergyResult out;
    out.temperature = downloaded(arrays_.temperature_out);
    out.converged = downloaded(arrays_.converged);
    if (!solve) {
        out.net_radiation = downloaded(arrays_.net_radiation);
        out.sensible_heat = downloaded(arrays_.sensible_heat);
        out.latent_heat = downloaded(arrays_.latent_heat);
        out.emitted_longwave = downloaded(arrays_.emitted_longwave);
    }
    return out;
}

}  // namespace orvik::optix
