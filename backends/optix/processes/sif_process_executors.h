// The CUDA executors of the SIF processes: each validates its request, runs
// its kernels once over per-call device arrays and names itself in the
// result's execution record. They compute what the CPU executors compute
// (backends/cpu/processes/sif_process_executors.h), the Turbid fields with
// float atomics in place of ordered sums.
#pragma once

#include "physiology/sif_requests.h"
#include "physiology/sif_results.h"

namespace orvik::optix {

class Simulator;
class SceneManager;

// Yield and selected absorption per element. Refuses, before any device
// call, a scene without compiler Field requirements or whose requirements
// the program does not cover (the mismatch error), then the request's
// errors. The simulator is not consulted.
physiology::SifProcessResult run_sif_process_finalization(Simulator& simulator, SceneManager& scene,
                                                          const physiology::SifProcessRequest& request);

// Per-instance source fields from per-sample spectra: the accumulation and
// the three finalisers, checked and waited for once.
physiology::SifAssemblyResult run_sif_source_assembly(Simulator& simulator,
                                                      const physiology::SifAssemblyRequest& request);

// Face-resolved fluorescence per element and emission band.
physiology::MeshSifAssemblyResult run_mesh_sif_source_assembly(Simulator& simulator,
                                                               const physiology::MeshSifAssemblyRequest& request);

}  // namespace orvik::optix
