// The CPU executors of the static plant processes: each validates its request
// again, runs one statically scheduled OpenMP loop writing per element, and
// names itself in the result's execution record. None changes the scene.
#pragma once

#include "backends/cpu/embree_scene_manager.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::embree {

// Leaf physiology per element; the scene is not consulted.
void run_physiology_solver(const EmbreeSceneManager& scene, physiology::PhysiologyResult& result,
                           const physiology::PhysiologyRequest& request);

// Static photosynthesis per element; checks the scene's field-program
// requirements first when it holds any.
void run_photosynthesis_process_static(const EmbreeSceneManager& scene, physiology::PhotosynthesisProcessResult& result,
                                       const physiology::PhotosynthesisProcessRequest& request);

// Absorbed PAR per element; checks the scene's field-program requirements
// first when it holds any.
physiology::AbsorbedParResult run_absorbed_par_extraction(const EmbreeSceneManager& scene,
                                                          const physiology::AbsorbedParRequest& request);

}  // namespace orvik::embree
