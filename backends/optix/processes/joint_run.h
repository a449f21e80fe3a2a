// The joint thermo-physiology run on CUDA: the scene checks, the staged
// thermal arrays, the device copy of the request, the iterations of
// longwave transport and element solve, the final download and the
// static-physiology Turbid state a converged run derives. The run never
// changes the scene; SceneManager::publish_joint_thermal_state adopts the
// result.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/processes/joint_result.h"
#include "physiology/joint_request.h"

namespace orvik::optix {

class SceneManager;
class Simulator;

inline constexpr char kJointThermoPhysiologyExecutorOptix[] = "optix.cuda.joint_thermo_physiology";
// The identity of the module's joint program in its Field program keys.
inline constexpr char kJointSourceIdentityOptix[] = "9e3ed0536bb9590e69e52b1659e01c4241d78e3add2b66028fb2f73164a6ca29";

// Fills `result` or throws; whatever the run allocated for itself is freed
// on every path, and a partly filled result frees its own buffers. Refusals
// in order: the request's validation; "OptiX joint_thermo_physiology
// requires a built scene", "... requires resident instance lookup tables",
// "... requires a resident Turbid domain", "... currently requires one
// resident Turbid domain" (each ending "No fallback was performed.",
// std::runtime_error); the domain's registry and resident-view errors; "...
// requires resident primitive areas"; std::out_of_range "OptiX joint Mesh
// primitive index is outside the scene"; std::invalid_argument "OptiX joint
// terrain primitive index is outside the scene" and "OptiX joint Turbid
// instance is outside the scene"; the armed staged-upload fault; device
// failures ("<tag>: <CUDA text>"); std::out_of_range "OptiX joint Turbid
// owner is outside the domain"; the medium-optics refusals
// (physiology::joint_medium_reflectance); the launches' refusals;
// kJointNonFinite; after a converged solve std::invalid_argument "OptiX
// joint Turbid state requires resident radiation", std::runtime_error "OptiX
// joint Turbid state requires resident radiation device values. No fallback
// was performed." and std::invalid_argument "OptiX joint request does not
// cover every resident Turbid owner".
void run_joint_thermo_physiology(JointThermoPhysiologyResult& result, Simulator& simulator, SceneManager& scene,
                                 const physiology::JointThermoPhysiologyRequest& request);

// One of the six staged thermal arrays into `out` (owned by the caller's
// result): nothing for an empty array; otherwise the run's staged-upload
// count advances, and the upload whose count is the scene's armed target
// clears the target and throws std::runtime_error "Injected OptiX joint
// thermal staged allocation failure" before allocating.
void stage_joint_thermal_upload(std::uint32_t& counter, SceneManager& scene, DeviceCopy& out,
                                const std::vector<float>& host, const char* tag);

}  // namespace orvik::optix
