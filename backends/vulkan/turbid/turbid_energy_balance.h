// The Turbid energy balance on Vulkan: a fixed-point iteration between the
// resident longwave leaf transport (one band, thermal) and the passes of
// turbid_energy_balance_assemble.spv, started from the temperatures of the
// resident source state and stopped by a device-side test; per iteration
// only the 8 bytes of that test reach the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "backends/vulkan/turbid/turbid_residency.h"
#include "physiology/turbid_energy_balance_request.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/domain_registry.h"

namespace orvik::vulkan {

class VulkanSceneManager;

inline constexpr char kTurbidEnergyBalanceAssembleProgramFile[] = "turbid_energy_balance_assemble.spv";

// The scene's pipeline-handle slots of the passes: set layout, pipeline
// layout, pipeline.
inline constexpr size_t kTurbidEnergyBalanceSetLayoutSlot = 45;
inline constexpr size_t kTurbidEnergyBalancePipelineLayoutSlot = 46;
inline constexpr size_t kTurbidEnergyBalancePipelineSlot = 47;

// The slots of TurbidEnergyBalanceBuffers. Slot 5 is not used. Slot 8
// starts as the instances' grey bodies; before each transport pass 1 puts
// each owner's leaf emission at its instance, and the transport reads it
// with the instance emissivities of slot 4, so that the leaves radiate at
// their current temperatures as in the CPU stage.
enum TurbidEnergyBalanceSlot : size_t {
    kEnergyBalanceOwners = 0,
    kEnergyBalanceSolvedSunlit = 1,
    kEnergyBalanceLongwaveTop = 2,
    kEnergyBalanceLongwaveBottom = 3,
    kEnergyBalanceInstanceEmissivity = 4,
    kEnergyBalanceSunlit = 6,
    kEnergyBalanceShaded = 7,
    kEnergyBalanceInstanceRadiance = 8,
    kEnergyBalanceSolvedShaded = 9,
    kEnergyBalanceMeasure = 10,
    kEnergyBalanceFlag = 11,
};

inline constexpr char kTurbidEnergyBalanceNonFinite[] =
    "Vulkan Turbid energy balance produced non-finite leaf temperatures or fluxes. No fallback was performed.";

// What the transport reads besides the domain's resident buffers: one
// active medium per owner (its own), one band of medium optics with
// reflectance and back reflectance 1 - emissivity of the owners on each
// medium, and per instance the grey body 0.98 sigma T_air^4 / pi with
// emissivity 0.98, or the emissivity of the owner that names it.
struct TurbidEnergyBalanceLongwave {
    turbid::TurbidRadiationMediumOptics optics;
    std::vector<float> instance_lw_radiance;
    std::vector<float> instance_emissivity;
};

// std::invalid_argument "shared Turbid transport medium has conflicting
// optics" when two owners on one resident medium differ in emissivity: the
// medium's absorptivity and its leaves' emissivity would disagree.
TurbidEnergyBalanceLongwave make_turbid_energy_balance_longwave(const turbid::TurbidDomain& domain,
                                                                const turbid::TurbidEnergyBalanceRequest& request,
                                                                uint64_t n_media, uint64_t n_instances);

// How the loop ends: after a test whose flag is set and whose measure is
// at most the tolerance, or after max_iterations tests. A NaN measure ends
// it with std::runtime_error kTurbidEnergyBalanceNonFinite.
struct TurbidEnergyBalanceTest {
    float measure = 0.0f;
    uint32_t flag = 0;
};
bool turbid_energy_balance_settled(const TurbidEnergyBalanceTest& test, float tolerance);

// The building blocks of the loop: a step (pass 1, the transport, its copy,
// pass 2), pass 0, and the test (the words reset, pass 3, their download).
struct TurbidEnergyBalanceLoop {
    std::function<void()> step;
    std::function<void()> carry;
    std::function<TurbidEnergyBalanceTest()> test;
};

// For i = 1 to max_iterations: a step, pass 0 and the test, until one
// settles; then one more step and pass 0, converged or not. Returns the
// steps run.
uint32_t iterate_turbid_energy_balance(const TurbidEnergyBalanceLoop& loop, uint32_t max_iterations, float tolerance);

// Solves the domain's leaf temperatures from the resident source state and
// fills staged: a staged copy of the scene's store with the energy-balance
// state published, its token, its Buffers and one group per owner (fields
// temperature, absorbed_lw_top, sensible_heat, latent_heat,
// emitted_longwave). Changes nothing live. Refusals in order: the request's
// validation; std::runtime_error "Vulkan Turbid energy balance requires a
// built optical scene. No fallback was performed."; the sample and owner
// counts past the device index; std::runtime_error "Vulkan Turbid energy
// balance requires resident source device buffers. No fallback was
// performed."; std::runtime_error "Resident Vulkan TurbidDomain has no
// device owner table. No fallback was performed."; the conflicting medium
// optics; the publication's errors, the transport's, the reduction's, and
// kTurbidEnergyBalanceNonFinite.
VulkanStagedTurbidState& solve_resident_turbid_energy_balance(VulkanSceneManager& scene,
                                                              VulkanStagedTurbidState& staged,
                                                              const turbid::TurbidDomain& domain,
                                                              const turbid::TurbidEnergyBalanceRequest& request,
                                                              uint64_t source_state_id);

// The executor of the shared body: solve_resident_turbid_energy_balance.
VulkanStagedTurbidState& run_turbid_energy_balance(VulkanSceneManager& scene, VulkanStagedTurbidState& staged,
                                                   const turbid::TurbidDomain& domain,
                                                   const turbid::TurbidEnergyBalanceRequest& request,
                                                   uint64_t source_state_id);

// std::runtime_error "Vulkan Turbid energy balance requires a built optical
// scene. No fallback was performed." unless the scene is built and holds an
// optical turbid medium.
void require_turbid_energy_balance_scene(const VulkanSceneManager& scene);

}  // namespace orvik::vulkan
