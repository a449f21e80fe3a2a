// The closure processes on CUDA: the shared closure drivers
// (physiology/plant_closures.h) over the scene's energy-balance launches,
// with the fixed-energy kernel for the energy-balance process and the
// physiology workspace for dynamic photosynthesis.
#pragma once

#include <span>

#include "core/energy_balance_records.h"
#include "core/requests/energy_balance.h"
#include "core/scene/primitive_inputs.h"
#include "physiology/plant_closures.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::optix {

class Simulator;
class SceneManager;

// The single-band energy-balance launch the closures run: irradiance per
// primitive on the top face and, two-sided, on the bottom.
using EnergyBalanceLaunch = MultibandEnergyBalanceResult (*)(Simulator&, SceneManager&, const EnergyBalanceRequest&);

// What the longwave hooks read besides the closure state.
template <class Request>
struct ClosureContext {
    Simulator& simulator;
    SceneManager& scene;
    const Request& request;
    EnergyBalanceLaunch launch;
};

// The element temperatures become the scene's primitive temperatures (host
// and device).
void set_element_temperatures(SceneManager& scene, std::span<const float> temperature);

// Sets the state's temperatures on the scene, runs the longwave launch (sky
// and primitives, two-sided) and weights each face by the request's
// emissivity, the bottom only where sidedness > 1. Throws std::runtime_error
// "native longwave result length does not match elements".
void exchange_energy_balance_longwave(const ClosureContext<physiology::EnergyBalanceProcessRequest>& context,
                                      physiology::LongwaveExchange& state);
void exchange_photosynthesis_longwave(const ClosureContext<physiology::DynamicPhotosynthesisRequest>& context,
                                      physiology::LongwaveExchange& state);

// The scene's side of a closure (physiology/closure_scene.h): the request's
// emissivities go to the host and the device; a failed run puts the host
// inputs and their device copies back.
void install_closure_emissivities(SceneManager& scene, physiology::F32Span emissivity);
void restore_closure_thermal_inputs(SceneManager& scene, ScenePrimitiveInputs::ThermalSnapshot before) noexcept;

// Executor of execute_energy_balance_process_optix over `launch`: validates,
// checks the scene's field-program requirements when it holds any, refuses
// "energy balance n_elements must be positive" and "energy balance element
// count must match the scene", and only then installs the request's
// emissivities and runs the closure. On success the scene keeps the
// emissivities and the final temperatures; a failure inside the closure
// puts both back.
void run_energy_balance_process(Simulator& simulator, SceneManager& scene, EnergyBalanceLaunch launch,
                                physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request);

// Executor of execute_photosynthesis_process_dynamic_optix over `launch`:
// validates, refuses "dynamic photosynthesis n_elements must be positive"
// and "dynamic photosynthesis element count must match the scene", then
// installs the request's emissivities and runs the closure with one
// physiology workspace (one band per element). No field program is
// consulted. On success the scene keeps the emissivities and the final
// temperatures; a failure inside the closure puts both back.
void run_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene, EnergyBalanceLaunch launch,
                                        physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request);

// The launch the module's closures run: Simulator::run_energy_balance with
// the request's band, samples, sun, sky and albedos (a null sun or sky
// value reads as 0).
MultibandEnergyBalanceResult launch_energy_balance(Simulator& simulator, SceneManager& scene,
                                                   const EnergyBalanceRequest& request);

// Executors of execute_energy_balance_process_optix and
// execute_photosynthesis_process_dynamic_optix: the processes over
// launch_energy_balance.
void run_energy_balance_process(Simulator& simulator, SceneManager& scene,
                                physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request);
void run_photosynthesis_process_dynamic(Simulator& simulator, SceneManager& scene,
                                        physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request);

}  // namespace orvik::optix
