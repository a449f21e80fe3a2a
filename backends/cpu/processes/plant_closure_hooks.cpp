/*
 * Carries out on the CPU the operations that the closure solvers ask for: publishing trial
 * temperatures on the scene, exchanging longwave at those temperatures, and solving leaf energy
 * balance or physiology per element. A longwave exchange first writes the temperatures to the
 * scene, then runs the caller's transport and weights the returned irradiances into the exchange
 * state. The fixed-energy solve works on plain arrays instead and leaves the scene alone, filling
 * one result slot per element in a parallel loop.
 */
#include "backends/cpu/processes/plant_closure_hooks.h"

#include "backends/cpu/processes/plant_process_executors.h"
#include "backends/cpu/runtime/run_frame.h"
#include "physiology/device/plant_solver_elements.h"

#include <stdexcept>
#include <vector>

namespace orvik::embree {
namespace {

using namespace orvik::physiology;

// Element i of the fixed-energy solve.
void solve_fixed_energy_kernel(const EnergyBalanceProcessRequest& q, std::size_t i, std::span<const float> temperature,
                               std::span<const float> absorbed_shortwave, std::span<const float> absorbed_longwave,
                               bool solve, FixedEnergyResult& out) {
    // Without `solve` the iteration limit is 0, so one element function serves both modes and both
    // fill the same six outputs.
    const LeafEnergyBalanceResult r =
        solve_fixed_energy_element(q, static_cast<std::int64_t>(i), temperature[i], absorbed_shortwave[i],
                                   absorbed_longwave[i], solve ? q.newton_max_iterations : 0);
    out.temperature[i] = r.temperature;
    out.net_radiation[i] = r.net_radiation;
    out.sensible_heat[i] = r.sensible_heat;
    out.latent_heat[i] = r.latent_heat;
    out.emitted_longwave[i] = r.emitted_longwave;
    out.converged[i] = r.converged;
}

}  // namespace

void CpuClosureHooks::set_element_temperatures(std::span<const float> temperature) {
    scene_.primitive_inputs().set_primitive_temperatures({temperature.begin(), temperature.end()},
                                                         scene_.n_primitives());
    // The descriptors are uploaded after the new temperatures are set, since they have to describe
    // the values now in the scene.
    scene_.upload_process_field_descriptors();
}

void CpuClosureHooks::exchange_longwave(LongwaveExchange& state) {
    // Must come before the transport, which would otherwise run with the temperatures of the
    // previous exchange.
    set_element_temperatures(state.temperature);
    const MultibandEnergyBalanceResult irradiance = transport(longwave_transport_request(n_samples_, sky_lw_radiance_));
    absorb_longwave(state, irradiance.top, irradiance.bottom, emissivity_, sidedness_);
}

FixedEnergyResult CpuEnergyBalanceHooks::solve_fixed_energy(std::span<const float> temperature,
                                                            std::span<const float> absorbed_shortwave,
                                                            std::span<const float> absorbed_longwave,
                                                            bool solve) const {
    // The namespace qualifier is required: inside the class the plain name finds this
    // four-argument member and not the free function that also takes the request.
    return embree::solve_fixed_energy(request_, temperature, absorbed_shortwave, absorbed_longwave, solve);
}

PhysiologyResult CpuPhotosynthesisHooks::solve_physiology(const PhysiologyRequest& request) const {
    PhysiologyResult result;
    run_physiology_solver(scene_, result, request);
    return result;
}

FixedEnergyResult solve_fixed_energy(const EnergyBalanceProcessRequest& request, std::span<const float> temperature,
                                     std::span<const float> absorbed_shortwave,
                                     std::span<const float> absorbed_longwave, bool solve) {
    const std::int32_t n = request.n_elements;
    // Checked before the cast below, where a count of -1 would turn into a huge unsigned size.
    if (n <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::size_t count = static_cast<std::size_t>(n);
    FixedEnergyResult out;
    out.temperature.assign(count, 0.0f);
    out.net_radiation.assign(count, 0.0f);
    out.sensible_heat.assign(count, 0.0f);
    out.latent_heat.assign(count, 0.0f);
    out.emitted_longwave.assign(count, 0.0f);
    out.converged.assign(count, 0);

    // An element's energy balance iterates like a leaf solve: some 0.2 us.
    for_interruptible_chunks(n, 256, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            solve_fixed_energy_kernel(request, static_cast<std::size_t>(i), temperature, absorbed_shortwave,
                                      absorbed_longwave, solve, out);
        }
    });
    return out;
}

}  // namespace orvik::embree
