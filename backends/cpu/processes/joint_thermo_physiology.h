// The joint thermo-physiology solve of the CPU module: mesh, terrain and
// Turbid-owner elements whose sunlit and shaded leaf temperatures, energy
// balance and physiology are iterated against the longwave they exchange
// through the scene, traced by the leaf reverse transfer at their current
// temperatures. A converged solve derives a static-physiology TurbidState
// for every Turbid domain of the request from the domain's radiation state.
//
// The solve changes nothing in the scene; the publication of a converged,
// validated result is EmbreeSceneManager::publish_joint_result.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "physiology/device/joint_element.h"
#include "physiology/joint_iterations.h"
#include "physiology/joint_request.h"
#include "physiology/joint_result.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <vector>

namespace orvik::embree {

struct EmbreeJointThermoPhysiologyResult {
    physiology::JointThermalPublication publication;
    physiology::JointStagedThermalArrays thermal;
    // A copy of the scene's store holding the derived states; empty for a
    // request without Turbid elements.
    turbid::TurbidStateStore staged_store;
    // Of the first derived state; state id 0 when none was derived.
    turbid::TurbidStateToken first_token;
};

// Validates the request again, refuses an unbuilt scene ("Embree joint
// thermo-physiology requires a built scene. No fallback was performed.") and
// a Turbid domain without a resident radiation state, iterates, draws the
// joint state id and, when converged, derives the Turbid states. Throws
// std::invalid_argument for indices outside the scene or the domains.
EmbreeJointThermoPhysiologyResult run_joint_thermo_physiology(const EmbreeSceneManager& scene,
                                                              const physiology::JointThermoPhysiologyRequest& request);

using physiology::JointIterationStatus;
using physiology::JointIterationSummary;
using physiology::JointStepMode;
using physiology::run_joint_iterations;

using physiology::JointElementSideResult;
using physiology::relative_change;

// Element i's parameters and the request's microclimate.
physiology::JointElementSideInput joint_element_side_input(const physiology::JointThermoPhysiologyRequest& request,
                                                           std::size_t i);

// The side of element i at temperature T (K) with shortwave sw and
// longwave lw (W m-2) and its previous an and gs, which it updates.
// Farquhar elements solve (update) or evaluate their coupled physiology;
// the others their energy balance.
JointElementSideResult solve_joint_element_side(const physiology::JointThermoPhysiologyRequest& request, std::size_t i,
                                                float temperature, float absorbed_shortwave, float apar,
                                                float absorbed_longwave, float& previous_an, float& previous_gs,
                                                JointStepMode mode);

}  // namespace orvik::embree
