/*
 * Binds the closure executors to one scene: each entry point wraps the scene in a transport
 * callable and forwards to the overload that takes a transport, which receives result and request
 * unchanged.
 */
#include "backends/cpu/processes/embree_closure_executors.h"

#include "backends/cpu/transport/embree_modes.h"

namespace orvik::embree {

EnergyBalanceTransport embree_energy_balance_transport(const EmbreeSceneManager& scene) {
    // The scene is captured by reference, not copied, so a call reads it as it stands then.
    return [&scene](const EnergyBalanceRequest& request) { return run_energy_balance(scene, request); };
}

void run_energy_balance_process(EmbreeSceneManager& scene, physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request) {
    run_energy_balance_process(scene, embree_energy_balance_transport(scene), result, request);
}

void run_photosynthesis_process_dynamic(EmbreeSceneManager& scene, physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request) {
    run_photosynthesis_process_dynamic(scene, embree_energy_balance_transport(scene), result, request);
}

}  // namespace orvik::embree
