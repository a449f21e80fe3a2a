// The Turbid static physiology on Vulkan: turbid_physiology_assemble.spv
// solves the leaves of every sample of a resident radiation state into the
// planes of a staged static-physiology state; the state kernel gives the
// per-owner statistics. Only the owner parameters go up, and only the group
// statistics and one formulation word per owner come down.
#pragma once

#include <cstddef>

#include "backends/vulkan/turbid/turbid_residency.h"
#include "physiology/turbid_static_physiology_request.h"
#include "turbid/domain_registry.h"
#include "turbid/state_token.h"

namespace orvik::vulkan {

class VulkanSceneManager;

inline constexpr char kTurbidPhysiologyAssembleProgramFile[] = "turbid_physiology_assemble.spv";

// The scene's pipeline-handle slots of the pass: set layout, pipeline
// layout, pipeline.
inline constexpr size_t kTurbidPhysiologySetLayoutSlot = 39;
inline constexpr size_t kTurbidPhysiologyPipelineLayoutSlot = 40;
inline constexpr size_t kTurbidPhysiologyPipelineSlot = 41;

// The slots of TurbidPhysiologyBuffers: owner records, the five per-owner
// environment vectors, the formulation words the program reports.
enum TurbidPhysiologySlot : size_t {
    kPhysiologyOwners = 0,
    kPhysiologyCo2 = 1,
    kPhysiologyRelativeHumidity = 2,
    kPhysiologyPressure = 3,
    kPhysiologyOxygen = 4,
    kPhysiologyVaporPressure = 5,
    kPhysiologyFormulation = 6,
};

// std::runtime_error "Vulkan Turbid static physiology requires a built
// optical scene. No fallback was performed." unless the scene is built and
// holds an optical turbid medium.
void require_turbid_physiology_scene(const VulkanSceneManager& scene);

// Fills staged with the static-physiology state of the request from the
// resident radiation state of token: its Buffers, its token in a staged copy
// of the scene's store and one group per owner; changes nothing live.
// Refusals in order: the scene (above); the request's validation;
// std::invalid_argument "Vulkan StaticPhysiology requires a compatible
// radiation token" for a token of another stage; the store's token errors
// (the stale-token error also for a state of another domain);
// std::runtime_error "Vulkan StaticPhysiology requires resident radiation
// device buffers. No fallback was performed." and "Resident Vulkan
// TurbidDomain has no device owner table. No fallback was performed."; the
// device and reduction errors; std::runtime_error "Vulkan Turbid static
// physiology did not converge. No fallback was performed." when a group has
// an active sample whose sunlit or shaded leaf did not converge;
// std::runtime_error "Vulkan static physiology native formulation identity
// mismatch. No fallback was performed." when the program reports for an
// owner another formulation than the requested one, or none; the
// publication's errors. Nothing is published before every check passed.
VulkanStagedTurbidState& run_turbid_static_physiology(VulkanSceneManager& scene, VulkanStagedTurbidState& staged,
                                                      const turbid::TurbidDomain& domain,
                                                      const turbid::StaticPhysiologyRequest& request,
                                                      const turbid::TurbidStateToken& radiation_token);

}  // namespace orvik::vulkan
