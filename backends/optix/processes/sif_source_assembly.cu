// The SIF source-assembly kernels: the mesh sources one thread per element
// and emission band; the Turbid fields one thread per instance, which adds
// its samples in sample order to fields no other thread writes (so a run
// repeats bit for bit), then one per field entry for each finaliser.
#include "backends/optix/processes/sif_records.h"
#include "backends/optix/runtime/launch.h"
#include "physiology/device/sif_elements.h"

namespace orvik {
namespace {

__global__ void assemble_mesh_sif_source_kernel(optix::DeviceMeshSifAssemblyRequest q, float* normal, float* reverse) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t emission = q.n_emission_bands;
    if (t >= static_cast<int64_t>(q.n_elements) * emission) return;
    const SifSidedSource s = physiology::mesh_sif_sided_source(q, t / emission, t % emission);
    normal[t] = s.normal;
    reverse[t] = s.reverse;
}

__global__ void accumulate_sif_source(optix::DeviceSifAssemblyRequest q, optix::SifAssemblyWork w) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= q.n_instances) return;
    const int64_t cells = static_cast<int64_t>(q.grid_dims[3 * i]) * q.grid_dims[3 * i + 1] * q.grid_dims[3 * i + 2];
    const int64_t bands = q.n_bands;
    for (int64_t s = 0; s < q.n_samples; ++s) {
        if (q.instance_ids[s] != i) continue;
        const int64_t p = physiology::sif_sample_cell(q, i, s);
        const int64_t o = physiology::sif_sample_bin(q, s);
        // Outside the box or without a normal: counted nowhere.
        if (p < 0 || p >= cells || o < 0) continue;
        const int64_t cell = i * q.cell_stride + p;
        const int64_t bin = i * q.bins + o;
        const int64_t joint = cell * q.bins + o;
        ++w.spatial_counts[cell];
        ++w.orientation_counts[bin];
        ++w.joint_counts[joint];
        ++w.instance_counts[i];
        for (int64_t k = 0; k < bands; ++k) {
            const float v = q.source_band_major[k * q.n_samples + s];
            const float d = q.direct_source_band_major[k * q.n_samples + s];
            w.spatial[cell * bands + k] += v;
            w.orientation[bin * bands + k] += v;
            w.joint[joint * bands + k] += v;
            w.instance_total[i * bands + k] += v;
            w.direct_joint[joint * bands + k] += d;
            w.instance_direct_total[i * bands + k] += d;
        }
    }
}

// The mean of instance i's samples in band k, 0 for an instance without any.
ORVIK_HD inline float instance_mean(const float* total, const optix::SifAssemblyWork& w, int64_t i, int64_t bands,
                                    int64_t k) {
    const std::uint32_t count = w.instance_counts[i];
    return count > 0 ? total[i * bands + k] / static_cast<float>(count) : 0.0f;
}

// Field entry t of [instance, entries, band] in place: the mean of its
// samples, or the instance mean where it has none.
ORVIK_HD inline void finalize_mean(float* field, const std::uint32_t* counts, const optix::SifAssemblyWork& w,
                                   int64_t entries, int64_t bands, int64_t t) {
    const int64_t k = t % bands;
    const int64_t entry = t / bands;
    const std::uint32_t count = counts[entry];
    field[t] = count > 0 ? field[t] / static_cast<float>(count)
                         : instance_mean(w.instance_total, w, entry / entries, bands, k);
}

__global__ void finalize_sif_spatial(optix::DeviceSifAssemblyRequest q, optix::SifAssemblyWork w) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= static_cast<int64_t>(q.n_instances) * q.cell_stride * q.n_bands) return;
    finalize_mean(w.spatial, w.spatial_counts, w, q.cell_stride, q.n_bands, t);
}

__global__ void finalize_sif_orientation(optix::DeviceSifAssemblyRequest q, optix::SifAssemblyWork w) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= static_cast<int64_t>(q.n_instances) * q.bins * q.n_bands) return;
    finalize_mean(w.orientation, w.orientation_counts, w, q.bins, q.n_bands, t);
}

// After the spatial and orientation fields are final: an empty joint entry
// takes the separable estimate and the instance's direct mean.
__global__ void finalize_sif_joint(optix::DeviceSifAssemblyRequest q, optix::SifAssemblyWork w) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const int64_t bands = q.n_bands;
    const int64_t bins = q.bins;
    if (t >= static_cast<int64_t>(q.n_instances) * q.cell_stride * bins * bands) return;
    const int64_t k = t % bands;
    const int64_t joint = t / bands;  // (i S + p) B + o
    const int64_t o = joint % bins;
    const int64_t cell = joint / bins;  // i S + p
    const int64_t i = cell / q.cell_stride;
    const std::uint32_t count = w.joint_counts[joint];
    if (count > 0) {
        w.joint[t] /= static_cast<float>(count);
        w.direct_joint[t] /= static_cast<float>(count);
        return;
    }
    const float mean = instance_mean(w.instance_total, w, i, bands, k);
    w.joint[t] = sif_separable_joint(w.orientation[(i * bins + o) * bands + k], w.spatial[cell * bands + k], mean);
    w.direct_joint[t] = instance_mean(w.instance_direct_total, w, i, bands, k);
}

unsigned int blocks_for(std::int32_t items) { return static_cast<unsigned int>(optix::launch_block_count(items)); }

}  // namespace

namespace optix {

void launch_mesh_sif_source_assembly(const DeviceMeshSifAssemblyRequest& request, std::int32_t items, float* normal,
                                     float* reverse) {
    launch_items(assemble_mesh_sif_source_kernel, items, "mesh SIF assembly kernel launch",
                 "mesh SIF assembly kernel execution", request, normal, reverse);
}

void launch_sif_source_assembly(const DeviceSifAssemblyRequest& request, const SifAssemblyWork& work,
                                std::int32_t spatial_items, std::int32_t orientation_items, std::int32_t joint_items) {
    // An earlier refused call leaves its error for cudaGetLastError: it is
    // not these launches'.
    (void)cudaGetLastError();
    queue_kernel(accumulate_sif_source, blocks_for(request.n_instances), kLaunchBlockSize, nullptr, request, work);
    queue_kernel(finalize_sif_spatial, blocks_for(spatial_items), kLaunchBlockSize, nullptr, request, work);
    queue_kernel(finalize_sif_orientation, blocks_for(orientation_items), kLaunchBlockSize, nullptr, request, work);
    queue_kernel(finalize_sif_joint, blocks_for(joint_items), kLaunchBlockSize, nullptr, request, work);
    tagged_cuda_check(cudaGetLastError(), "SIF assembly kernel launch");
    tagged_cuda_check(cudaDeviceSynchronize(), "SIF assembly kernel execution");
}

}  // namespace optix
}  // namespace orvik
