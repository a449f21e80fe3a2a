// The Turbid energy balance on _trace_nv: a fixed-point iteration between
// the resident thermal leaf transport, which gives every leaf the longwave
// of the sky, the scene and the other leaves at their current temperatures,
// and the damped leaf solve, started from the resident source state and
// stopped by a device-side test of which only 8 bytes reach the host per
// iteration.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backends/optix/turbid/staged_device_state.h"
#include "physiology/turbid_energy_balance_request.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/domain_registry.h"
#include "turbid/state_token.h"

namespace orvik::optix {

class SceneManager;
class Simulator;

inline constexpr char kTurbidEnergyBalanceExecutorOptix[] = "optix.cuda.turbid_energy_balance";
inline constexpr char kTurbidEnergyBalanceNonFiniteOptix[] =
    "OptiX Turbid energy balance produced non-finite leaf temperatures or fluxes. No fallback was performed.";

// What the thermal transport reads besides the resident samples, per owner
// and per scene medium and instance. Owner media outside the scene's table
// are -1 and negative instances -1: such an owner's leaves lie in no medium
// or stand for no instance. Each owner's active list holds the owner itself
// and then the owners of the media its component overlaps, each once, of
// those whose medium and instance both name scene entries.
struct TurbidEnergyBalanceHostTables {
    // The owners' lists, and the optics of every scene medium in one thermal
    // band: reflectance and back reflectance 1 - emissivity of the first
    // owner on it, transmittance 0. No sky band: the sky's longwave comes
    // with the request.
    turbid::TurbidRadiationMediumOptics optics;
    // Per scene instance: the grey body 0.98 sigma Ta^4 / pi, and 0.98 or
    // the emissivity of the owner standing for it.
    std::vector<float> instance_source;
    std::vector<float> instance_emissivity;
};

// std::invalid_argument "OptiX energy-balance overlap references an unknown
// owner" for an overlap medium no component carries; "OptiX Turbid energy
// balance owner instance is not resident" for an owner instance at or past
// n_instances (its source would be written past the instance table); the
// shared tables' "shared Turbid transport medium has conflicting optics";
// the expanded list count past the device index.
TurbidEnergyBalanceHostTables make_turbid_energy_balance_host_tables(const turbid::TurbidDomain& domain,
                                                                     const turbid::TurbidEnergyBalanceRequest& request,
                                                                     std::uint64_t n_media, std::uint64_t n_instances);

// The device test after a solve: the largest change of an active sample and
// whether every active sample settled.
struct TurbidEnergyBalanceTest {
    float max_change = 0.0f;
    bool all_converged = true;
};

// The loop's steps: a longwave refresh, a solve, the test.
struct TurbidEnergyBalanceLoop {
    std::function<void()> refresh;
    std::function<void()> solve;
    std::function<TurbidEnergyBalanceTest()> test;
};

// For k = 1 to max_iterations a refresh, a solve and the test, stopping
// after a test where every active sample settled and the tolerance is at
// least the largest change; then, always, one more refresh and solve, whose
// state is published. A NaN change throws kTurbidEnergyBalanceNonFiniteOptix:
// it orders above every number and would never settle. Returns the solves.
std::uint32_t iterate_turbid_energy_balance(const TurbidEnergyBalanceLoop& loop, std::int64_t max_iterations,
                                            float tolerance);

// Solves the domain's leaf temperatures from the resident source state and
// returns the staged energy-balance state: a copy of the scene's store with
// it published, its token, its two device buffers and one group per owner
// (temperature, absorbed_lw_top, sensible_heat, latent_heat,
// emitted_longwave). Changes nothing live. Refusals in order: the request's
// validation; the scene checks; the counts past the device index; the
// resident domain and state views (the store's stale-token message);
// std::runtime_error "OptiX Turbid energy balance requires resident source
// device buffers. No fallback was performed."; the host tables'; then the
// publication's, the device steps' and kTurbidEnergyBalanceNonFiniteOptix.
OptixStagedTurbidState solve_resident_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                            const turbid::TurbidDomain& domain,
                                                            const turbid::TurbidEnergyBalanceRequest& request,
                                                            const turbid::TurbidStateToken& source_token);

// The run hook of the shared body: solve_resident_turbid_energy_balance.
OptixStagedTurbidState run_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                 const turbid::TurbidDomain& domain,
                                                 const turbid::TurbidEnergyBalanceRequest& request,
                                                 const turbid::TurbidStateToken& source_token);

// std::runtime_error "OptiX Turbid energy balance requires a built optical
// scene. No fallback was performed." unless the scene is built with an
// optical turbid medium; "OptiX Turbid energy balance requires resident
// instance lookup tables prepared by the process scene build. No fallback
// was performed." unless its instance tables cover every instance.
void require_turbid_energy_balance_scene(const SceneManager& scene);

}  // namespace orvik::optix
