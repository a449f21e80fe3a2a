// The Turbid energy balance on the CPU: a sunlit and a shaded leaf
// temperature per leaf-area sample of a domain, iterated against the
// one-band thermal leaf reverse transport that couples the leaves to each
// other, the sky and the scene's instances, and published as an
// energy-balance TurbidState.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "core/energy_balance_records.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/plant_closures.h"
#include "physiology/turbid_energy_balance_request.h"
#include "physiology/turbid_process_hooks.h"
#include "turbid/domain_registry.h"
#include "turbid/state.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace orvik::embree {

inline constexpr char kTurbidEnergyBalanceExecutor[] = "embree.cpp.turbid_energy_balance";

// One thermal leaf reverse transport; the scene's in a run, a probe in tests.
using TurbidLongwaveTransport = std::function<TurbidLeafRrtResult(const TurbidLeafRrtRequest&)>;

// What every longwave exchange of a run passes to the transport: each
// sample in its owner's medium only, the thermal optics of the media
// (reflectance 1 - emissivity of the first owner carried by each) and the
// instances as grey bodies (0.98 at air temperature, the owners' own
// emissivity and emission where they stand for an owner).
struct TurbidEnergyBalanceLongwaveInputs {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<std::int32_t> medium_ids;    // -1 where the owner's medium is not in the scene
    std::vector<std::int32_t> instance_ids;  // -1 where the owner's instance is not in the scene
    std::vector<std::int32_t> active_medium_offsets;
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::int32_t n = 0;
    const turbid::TurbidEnergyBalanceRequest* request = nullptr;
    std::vector<float> medium_reflectance;
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<float> instance_lw_radiance;
    std::vector<float> instance_emissivity;
    TurbidLongwaveTransport transport;
    std::vector<float> lw_top;
    std::vector<float> lw_bottom;
};

// Builds the inputs for a scene of n_media optical turbid media and
// n_instances instances. Owner ids outside the scene's tables give their
// samples no medium and no instance rather than reaching the transport.
TurbidEnergyBalanceLongwaveInputs make_turbid_energy_balance_longwave_inputs(
    const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceRequest& request, std::int32_t n_media,
    std::int32_t n_instances, TurbidLongwaveTransport transport);

struct TurbidEnergyBalanceSampleRecord {
    float temperature_sunlit = 0.0f;
    float temperature_shaded = 0.0f;
    float absorbed_longwave = 0.0f;
    float sensible_sunlit = 0.0f;
    float sensible_shaded = 0.0f;
    float latent_sunlit = 0.0f;
    float latent_shaded = 0.0f;
    float emitted_sunlit = 0.0f;
    float emitted_shaded = 0.0f;
    std::uint8_t converged = 0;
};

struct TurbidEnergyBalanceContext {
    const turbid::TurbidDomain* domain = nullptr;
    const turbid::TurbidEnergyBalanceRequest* request = nullptr;
    const turbid::TurbidState* source = nullptr;
    TurbidEnergyBalanceLongwaveInputs* longwave = nullptr;
    std::vector<float> temperature_sunlit;  // the closure's current temperatures
    std::vector<float> temperature_shaded;
    std::vector<float> p_sun;
    std::vector<float> shortwave_sunlit;  // both faces
    std::vector<float> shortwave_shaded;
    std::vector<TurbidEnergyBalanceSampleRecord> records;
    std::vector<std::uint64_t> owner_of_sample;
};

// Starts every sample at the source's temperatures, or at the air
// temperature when the source is a radiation state, which holds none.
// std::runtime_error for a device-authoritative source.
TurbidEnergyBalanceContext prepare_turbid_energy_balance_context(const turbid::TurbidDomain& domain,
                                                                 const turbid::TurbidEnergyBalanceRequest& request,
                                                                 const turbid::TurbidState& source,
                                                                 TurbidEnergyBalanceLongwaveInputs& longwave);

// The owners' leaf-area-weighted emission into their instances, one
// transport, and per sample the longwave its leaf absorbs (bottom face only
// where sidedness > 1, as the leaf emits).
void exchange_turbid_energy_balance_longwave(TurbidEnergyBalanceContext& context);
// One damped step of every active sample's two leaves; the largest change
// and whether every active sample converged strictly within the tolerance.
physiology::ClosureStepResult turbid_energy_balance_closure_step(TurbidEnergyBalanceContext& context);
// An exchange and the fluxes at the closure temperatures, which it keeps.
void turbid_energy_balance_final_pass(TurbidEnergyBalanceContext& context);

// The energy-balance state input: the records' temperatures and fluxes,
// the source's shortwave and APAR fields and p_sun, an, gs, ci, phi_f 0.
// std::invalid_argument "Turbid energy-balance state shape mismatch".
turbid::TurbidStateInput assemble_turbid_energy_balance_state(
    const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceRequest& request,
    const turbid::TurbidState& source, const std::vector<std::uint64_t>& owner_of_sample,
    const std::vector<TurbidEnergyBalanceSampleRecord>& records);

// Context, closure iteration and assembly over prepared longwave inputs.
turbid::TurbidStateInput solve_turbid_energy_balance(const turbid::TurbidDomain& domain,
                                                     const turbid::TurbidEnergyBalanceRequest& request,
                                                     const turbid::TurbidState& source,
                                                     TurbidEnergyBalanceLongwaveInputs& longwave);

// Validates, requires a built scene with an optical turbid medium, and
// solves with the scene's leaf reverse transport.
turbid::TurbidStateInput run_turbid_energy_balance(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                                   const turbid::TurbidEnergyBalanceRequest& request,
                                                   const turbid::TurbidState& source);

// The run hook: resolves the source token (a state of this domain), runs,
// publishes into a copy of the scene's store and reduces the five fields.
turbid::StagedTurbidState stage_turbid_energy_balance(const EmbreeSceneManager& scene,
                                                      const turbid::TurbidDomain& domain,
                                                      const turbid::TurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source_token);

}  // namespace orvik::embree
