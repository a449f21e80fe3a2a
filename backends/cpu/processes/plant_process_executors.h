// The CPU executors of the static plant processes: each validates its request
// again, runs one parallel loop writing per element (results do not depend on
// the thread count), and
// names itself in the result's execution record. The static ones leave the
// scene alone; the closures publish their temperatures on it and run the
// energy-balance transport they are given.
#pragma once

#include "backends/cpu/processes/plant_closure_hooks.h"
#include "core/scene/scene_description.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::embree {

// Leaf physiology per element; the scene is not consulted.
void run_physiology_solver(const SceneDescription& scene, physiology::PhysiologyResult& result,
                           const physiology::PhysiologyRequest& request);

// Static photosynthesis per element; checks the scene's field-program
// requirements first when it holds any.
void run_photosynthesis_process_static(const SceneDescription& scene, physiology::PhotosynthesisProcessResult& result,
                                       const physiology::PhotosynthesisProcessRequest& request);

// Absorbed PAR per element; checks the scene's field-program requirements
// first when it holds any.
physiology::AbsorbedParResult run_absorbed_par_extraction(const SceneDescription& scene,
                                                          const physiology::AbsorbedParRequest& request);

// The energy-balance process on the scene's primitives: validates, checks
// the scene's field-program requirements when it holds any (program
// "turbid" when it holds optical turbid media, else "mesh"), refuses an
// element count other than the scene's primitive count, and only then
// installs the request's emissivities and runs the closure with `transport`.
// On success the scene keeps the emissivities and the final temperatures; on
// a failure inside the closure it is put back as it was.
void run_energy_balance_process(SceneDescription& scene, const EnergyBalanceTransport& transport,
                                physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request);

// Dynamic photosynthesis on the scene's primitives, with the same checks
// (no field program) and the same effect on the scene.
void run_photosynthesis_process_dynamic(SceneDescription& scene, const EnergyBalanceTransport& transport,
                                        physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request);

}  // namespace orvik::embree
