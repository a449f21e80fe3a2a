// The energy-balance process on CUDA: the hooks of the shared driver over the
// scene's launches and the fixed-energy solver. Every refusal comes before
// the scene is touched.
#include "backends/optix/processes/plant_closure_executors.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/processes/plant_process_executors.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/energy_balance_arguments.h"
#include "core/execution_record.h"
#include "physiology/closure_scene.h"

namespace orvik::optix {

using namespace orvik::physiology;

// The braces build a new container from the span, so the scene's setter receives its own elements
// and not a view of the caller's memory.
void set_element_temperatures(SceneManager& scene, std::span<const float> temperature) {
    scene.set_primitive_temperatures({temperature.begin(), temperature.end()});
}

namespace {

// One body serves both closure requests, since it reads only n_samples, sky_lw_radiance,
// emissivity and sidedness from them. It is local to this file; the two exported exchange
// functions below instantiate it, one for each request type.
template <class Request>
void exchange_longwave(const ClosureContext<Request>& c, LongwaveExchange& state) {
    // The temperatures have to be on the scene before the launch, because the launch gets no
    // temperatures of its own: the longwave request carries just the samples and the sky radiance.
    set_element_temperatures(c.scene, state.temperature);
    const MultibandEnergyBalanceResult received =
        c.launch(c.simulator, c.scene, longwave_transport_request(c.request.n_samples, c.request.sky_lw_radiance));
    // Emissivity and sidedness weight the received irradiance here on the host, after the launch,
    // and the outcome goes into the same state that supplied the temperatures.
    absorb_longwave(state, received.top, received.bottom, c.request.emissivity, c.request.sidedness);
}

// Adapter through which the shared energy-balance driver reaches the scene and the solver. It
// keeps references only, so the context and the solver must outlive it; the run function below
// declares both before the hooks.
class EnergyBalanceHooks {
public:
    EnergyBalanceHooks(const ClosureContext<EnergyBalanceProcessRequest>& context, FixedEnergySolver& solver)
        : context_(context), solver_(solver) {}

    // Shortwave goes through the same launch pointer as longwave, so a caller that passes another
    // launch replaces both.
    MultibandEnergyBalanceResult shortwave_radiation(const EnergyBalanceRequest& q) const {
        return context_.launch(context_.simulator, context_.scene, q);
    }
    void set_element_temperatures(std::span<const float> temperature) {
        // The optix:: qualifier is required: the bare name would find this member first, and the
        // call would not reach the namespace function.
        optix::set_element_temperatures(context_.scene, temperature);
    }
    void exchange_longwave(LongwaveExchange& state) { exchange_energy_balance_longwave(context_, state); }
    // With solve true the result carries temperatures and convergence; with false it also carries
    // the heat fluxes and the emitted longwave. The method can be const because the solver is held
    // by reference.
    FixedEnergyResult solve_fixed_energy(std::span<const float> temperature, std::span<const float> absorbed_shortwave,
                                         std::span<const float> absorbed_longwave, bool solve) const {
        return solver_.solve(temperature, absorbed_shortwave, absorbed_longwave, solve);
    }

private:
    const ClosureContext<EnergyBalanceProcessRequest>& context_;
    FixedEnergySolver& solver_;
};

// Counterpart for dynamic photosynthesis. It has no shortwave hook, and its solves go to a
// workspace that keeps its parameters on the device between calls.
class PhotosynthesisHooks {
public:
    PhotosynthesisHooks(const ClosureContext<DynamicPhotosynthesisRequest>& context, PhysiologyWorkspace& workspace)
        : context_(context), workspace_(workspace) {}

    void set_element_temperatures(std::span<const float> temperature) {
        optix::set_element_temperatures(context_.scene, temperature);
    }
    void exchange_longwave(LongwaveExchange& state) { exchange_photosynthesis_longwave(context_, state); }
    PhysiologyResult solve_physiology(const PhysiologyRequest& request) { return workspace_.solve(request); }

private:
    const ClosureContext<DynamicPhotosynthesisRequest>& context_;
    PhysiologyWorkspace& workspace_;
};

}  // namespace

void exchange_energy_balance_longwave(const ClosureContext<EnergyBalanceProcessRequest>& context,
                                      LongwaveExchange& state) {
    exchange_longwave(context, state);
}

void exchange_photosynthesis_longwave(const ClosureContext<DynamicPhotosynthesisRequest>& context,
                                      LongwaveExchange& state) {
    exchange_longwave(context, state);
}

void install_closure_emissivities(SceneManager& scene, F32Span emissivity) {
    scene.set_primitive_emissivities({emissivity.begin(), emissivity.end()});
}

// The snapshot is taken by value and moved on, so a caller gives it up. Being noexcept, an
// exception that escaped from the restore would end the program.
void restore_closure_thermal_inputs(SceneManager& scene, ScenePrimitiveInputs::ThermalSnapshot before) noexcept {
    scene.restore_thermal_inputs(std::move(before));
}

void run_energy_balance_process(Simulator& simulator, SceneManager& scene, EnergyBalanceLaunch launch,
                                EnergyBalanceProcessResult& result, const EnergyBalanceProcessRequest& request) {
    request.validate();
    // The selection is made before the closure changes the scene, so a throw here leaves
    // emissivities and temperatures as they were. It is kept until the end to be written into the
    // result.
    const backend::FieldProgramSelection selection =
        select_process_field_program(&scene, kEnergyBalanceProcessSourceSha256);
    if (request.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    if (request.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("energy balance element count must match the scene");
    }
    const ClosureContext<EnergyBalanceProcessRequest> context{simulator, scene, request, launch};
    // The arrays, solver and hooks live inside the lambda, so device memory is allocated only
    // after the checks above and released before the lambda returns. If the closure throws, the
    // assignment does not happen and the caller's result keeps its former value.
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        FixedEnergyArrays arrays(static_cast<std::uint64_t>(request.n_elements));
        FixedEnergySolver solver(request, arrays);
        // The solver's solve uploads only temperatures and absorbed radiation, so the constants
        // must be on the device before the driver makes its first call.
        solver.upload_constants();
        EnergyBalanceHooks hooks(context, solver);
        return solve_energy_balance_process(request, hooks, kNativeBackendOptix, "optix.cuda.energy_balance_process");
    });
    // This has to follow the assignment above, which replaces the whole result, including its
    // execution record.
    record_field_program(result.execution, selection);
}

void run_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene, EnergyBalanceLaunch launch,
                                        DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisRequest& request) {
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (request.n_elements != scene.n_primitives()) {
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    }
    const ClosureContext<DynamicPhotosynthesisRequest> context{simulator, scene, request, launch};
    const std::uint64_t n = static_cast<std::uint64_t>(request.n_elements);
    result = run_closure_on_scene(scene, request.emissivity, [&] {
        // The second n is the number of absorbed-PAR values. Making it equal to the element count
        // fixes one band per element; a physiology request with another count is refused by the
        // workspace.
        PhysiologyWorkspace workspace(n, n);
        PhotosynthesisHooks hooks(context, workspace);
        return solve_dynamic_photosynthesis_process(request, hooks, kNativeBackendOptix,
                                                    "optix.cuda.photosynthesis_process_dynamic");
    });
}

MultibandEnergyBalanceResult launch_energy_balance(Simulator& simulator, SceneManager& scene,
                                                   const EnergyBalanceRequest& request) {
    EnergyBalanceLaunchParams params;
    params.band_type = request.band_type;
    params.n_samples = request.n_samples;
    params.sun_irradiance = request.sun_irradiance != nullptr ? *request.sun_irradiance : 0.0f;
    params.sky_diffuse_radiance = request.sky_diffuse_radiance != nullptr ? *request.sky_diffuse_radiance : 0.0f;
    params.sky_lw_radiance = request.sky_lw_radiance;
    // The direction is copied as given, without normalising it here.
    for (int k = 0; k < 3; ++k) params.sun_dir[k] = request.sun_dir[k];
    params.two_sided = request.two_sided ? 1 : 0;
    // Albedos are passed on only when both the values and their shape are present; otherwise the
    // parameters keep their defaults. The pointer is borrowed, so the request's values must stay
    // alive until the launch has returned.
    if (request.sw_albedos.values != nullptr && request.sw_albedos.shape) {
        params.sw_albedos = request.sw_albedos.values;
        params.sw_albedos_count = static_cast<std::int32_t>(shape_element_count(*request.sw_albedos.shape));
    }
    MultibandEnergyBalanceResult received;
    simulator.run_energy_balance(scene, params, received.top, received.bottom);
    return received;
}

void run_energy_balance_process(Simulator& simulator, SceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessRequest& request) {
    run_energy_balance_process(simulator, scene, &launch_energy_balance, result, request);
}

void run_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisRequest& request) {
    run_photosynthesis_process_dynamic(simulator, scene, &launch_energy_balance, result, request);
}

}  // namespace orvik::optix
