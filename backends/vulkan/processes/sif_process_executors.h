// The Vulkan executors of the SIF processes: each validates its request,
// runs its program once over per-call buffers (sif_process.spv,
// sif_source_assembly.spv, mesh_sif_source_assembly.spv) and names itself
// in the result's execution record. The programs compute what the CPU
// executors compute (backends/cpu/processes/sif_process_executors.h).
#pragma once

#include <cstddef>

#include "physiology/sif_requests.h"
#include "physiology/sif_results.h"

namespace orvik::vulkan {

class VulkanSceneManager;

// The scene's pipeline-handle slots of each program: set layout, pipeline
// layout, pipeline from the first.
inline constexpr std::size_t kSifProcessFirstSlot = 21;
inline constexpr std::size_t kSifAssemblyFirstSlot = 24;
inline constexpr std::size_t kMeshSifAssemblyFirstSlot = 27;

inline constexpr char kSifProcessProgramFile[] = "sif_process.spv";
inline constexpr char kSifAssemblyProgramFile[] = "sif_source_assembly.spv";
inline constexpr char kMeshSifAssemblyProgramFile[] = "mesh_sif_source_assembly.spv";

// Yield and selected absorption per element. Refuses, before any buffer, a
// scene without compiler Field requirements or whose requirements the
// program does not cover (the mismatch error), then the request's errors.
physiology::SifProcessResult run_sif_process_finalization(VulkanSceneManager& scene,
                                                          const physiology::SifProcessRequest& request);

// Per-instance source fields from per-sample spectra, four dependent stages
// in one submission.
physiology::SifAssemblyResult run_sif_source_assembly(VulkanSceneManager& scene,
                                                      const physiology::SifAssemblyRequest& request);

// Face-resolved fluorescence per element and emission band.
physiology::MeshSifAssemblyResult run_mesh_sif_source_assembly(VulkanSceneManager& scene,
                                                               const physiology::MeshSifAssemblyRequest& request);

}  // namespace orvik::vulkan
