// The Turbid radiation stage on Vulkan: the resident leaf transport over a
// committed domain, then turbid_radiation_assemble.spv for the state planes,
// spectra and per-owner group records; only the group records reach the
// host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/vulkan/turbid/turbid_residency.h"
#include "physiology/turbid_radiation_request.h"
#include "turbid/domain_registry.h"

namespace orvik::vulkan {

class VulkanSceneManager;

inline constexpr char kTurbidRadiationAssembleProgramFile[] = "turbid_radiation_assemble.spv";

// The scene's pipeline-handle slots of the assembly: set layout, pipeline
// layout, pipeline.
inline constexpr size_t kTurbidRadiationSetLayoutSlot = 36;
inline constexpr size_t kTurbidRadiationPipelineLayoutSlot = 37;
inline constexpr size_t kTurbidRadiationPipelineSlot = 38;

// The transport's 32-bit seed of a request's seed: the SplitMix64 finaliser
// (without the increment), low word XOR high word. 0 gives 0.
uint32_t turbid_radiation_seed32(uint64_t seed);

// std::runtime_error "Vulkan Turbid radiation requires a built optical
// scene. No fallback was performed." unless the scene is built and holds an
// optical turbid medium.
void require_turbid_radiation_scene(const VulkanSceneManager& scene);

// Runs the stage on the domain's resident buffers and returns the staged
// radiation-stage state: its Buffers, its token in a staged copy of the
// scene's store, one group per owner. Changes nothing live. Refusals in
// order: std::runtime_error "Vulkan Turbid radiation requires a built
// optical scene. No fallback was performed."; the spectrum size overflow;
// the medium-optics errors; std::overflow_error "Vulkan radiation expanded
// active media exceeds device index"; std::runtime_error "Resident Vulkan
// TurbidDomain has no device buffers. No fallback was performed."; the
// transport's checks; the publication's errors.
VulkanStagedTurbidRadiation run_turbid_radiation(VulkanSceneManager& scene, const turbid::TurbidDomain& domain,
                                                 const turbid::TurbidRadiationRequest& request);

}  // namespace orvik::vulkan
