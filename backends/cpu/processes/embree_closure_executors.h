// The closure executors of plant_process_executors.h on an
// EmbreeSceneManager: their shortwave and longwave come from the scene's
// Embree energy-balance transport.
#pragma once

#include "backends/cpu/processes/plant_process_executors.h"
#include "backends/cpu/scene/embree_scene_manager.h"

namespace orvik::embree {

// The scene's energy-balance transport (run_energy_balance of
// embree_modes.h), valid while the scene is.
EnergyBalanceTransport embree_energy_balance_transport(const EmbreeSceneManager& scene);

void run_energy_balance_process(EmbreeSceneManager& scene, physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request);

void run_photosynthesis_process_dynamic(EmbreeSceneManager& scene, physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request);

}  // namespace orvik::embree
