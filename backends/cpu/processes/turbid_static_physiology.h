// The Turbid static physiology on the CPU: the leaf photosynthesis of the
// sunlit and the shaded leaf of every sample of a radiation-stage state,
// published as a static-physiology TurbidState. It reads the scene
// description alone; the scene's own state reduction comes in as a hook, so
// no module needs Embree to run the stage.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "core/scene/scene_description.h"
#include "physiology/turbid_process_hooks.h"
#include "physiology/turbid_static_physiology_request.h"
#include "turbid/domain_registry.h"
#include "turbid/state.h"

namespace orvik::embree {

inline constexpr char kTurbidStaticPhysiologyExecutor[] = "embree.cpp.turbid_static_physiology";

// One group per owner of the token's state in store, with the moments of the
// fields (a scene's reduce_resident_turbid_state).
using TurbidStateReduction = std::function<std::vector<turbid::TurbidStateGroup>(
    const turbid::TurbidStateStore&, const turbid::TurbidStateToken&, const turbid::TurbidDomainRegistry&,
    std::span<const turbid::TurbidStateField>)>;

// Solves both leaves of every sample on the caller's thread and returns the
// static-physiology input: temperatures from the owners, shortwave and PAR
// fields, p_sun and spectrum copied from the radiation state, an, gs, ci
// and phi_f from the solves (0 for inactive owners). std::runtime_error
// "Turbid static physiology did not converge. No fallback was performed."
// when any solve does not converge.
turbid::TurbidStateInput solve_turbid_static_physiology_samples(const turbid::TurbidDomain& domain,
                                                                const turbid::StaticPhysiologyRequest& request,
                                                                const turbid::TurbidState& radiation);

// Validates, requires a built scene with an optical turbid medium, then
// solves the samples.
turbid::TurbidStateInput run_turbid_static_physiology(const SceneDescription& scene, const turbid::TurbidDomain& domain,
                                                      const turbid::StaticPhysiologyRequest& request,
                                                      const turbid::TurbidState& radiation);

// The run hook: resolves the radiation token in the scene's store (it must
// name a state of this domain), solves, publishes into a copy of the store,
// checks the produced state and reduces an, gs, ci and phi_f per owner.
turbid::StagedTurbidState stage_turbid_static_physiology(const SceneDescription& scene,
                                                         const turbid::TurbidDomain& domain,
                                                         const turbid::StaticPhysiologyRequest& request,
                                                         const turbid::TurbidStateToken& radiation_token,
                                                         const TurbidStateReduction& reduce);

}  // namespace orvik::embree
