// The CPU executors of the SIF processes and their parallel loop bodies. Each
// executor validates its request again, writes only its own elements' or
// instances' results in a loop on the host team, and names itself in the
// result's execution record; results do not depend on the thread count. None
// changes the scene.
#pragma once

#include "core/scene/scene_description.h"
#include "physiology/sif_requests.h"
#include "physiology/sif_results.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// Yield and selected absorption per element. Refuses a scene without
// compiler field-program requirements, or whose requirements its own data or
// the CPU program do not meet, before anything else.
physiology::SifProcessResult run_sif_process_finalization(const SceneDescription& scene,
                                                          const physiology::SifProcessRequest& request);

// Face-resolved fluorescence per element; the scene is not consulted.
physiology::MeshSifAssemblyResult run_mesh_sif_source_assembly(const SceneDescription& scene,
                                                               const physiology::MeshSifAssemblyRequest& request);

// Per-instance source fields from per-sample spectra; the scene is not
// consulted.
physiology::SifAssemblyResult run_sif_source_assembly(const SceneDescription& scene,
                                                      const physiology::SifAssemblyRequest& request);

// run_sif_source_assembly with at most `memory_budget_bytes` for the f64
// accumulators of all worker threads together: fewer threads run when the
// budget holds fewer accumulator sets; std::runtime_error when it holds not
// even one, or when their allocation fails. Nothing is computed then.
physiology::SifAssemblyResult assemble_sif_source_within(const physiology::SifAssemblyRequest& request,
                                                         std::uint64_t memory_budget_bytes);

// Loop body of the finalisation: element i's phi_f, selected absorption and
// absorption partition.
void finalize_sif_process_kernel(physiology::SifProcessResult& result, const physiology::SifProcessRequest& request,
                                 std::int32_t i);

// Loop body of the mesh assembly: element i's normal and reverse sources,
// each summed over the excitation bands in increasing order.
void assemble_mesh_sif_source_kernel(physiology::MeshSifAssemblyResult& result,
                                     const physiology::MeshSifAssemblyRequest& request, std::int32_t i);

// The f64 sums of one instance: spatial [cell][band], orientation
// [bin][band], joint and direct joint [cell][bin][band], the instance
// totals [band]; and the instance means [band] they give. One set per worker
// thread, reused from instance to instance, so that nothing is allocated
// inside the parallel loop.
struct SifSourceAccumulators {
    std::vector<double> spatial;
    std::vector<double> orientation;
    std::vector<double> joint;
    std::vector<double> direct_joint;
    std::vector<double> total;
    std::vector<double> direct_total;
    std::vector<float> mean;
    std::vector<float> mean_direct;
};

// Bytes of one accumulator set for the request's cell stride, bins and bands.
std::uint64_t sif_accumulator_bytes(const physiology::SifAssemblyRequest& request);

// Loop body of the source assembly: instance u's fields and counts from its
// samples (increasing sample indices), summed in that order in `sums`.
void accumulate_sif_source(physiology::SifAssemblyResult& result, const physiology::SifAssemblyRequest& request,
                           std::int32_t u, std::span<const std::int32_t> samples, SifSourceAccumulators& sums);

}  // namespace orvik::embree
