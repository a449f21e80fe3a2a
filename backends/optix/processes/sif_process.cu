// The SIF finalisation kernel: one thread per element over the shared item
// bodies, nothing computed here.
#include "backends/optix/processes/sif_records.h"
#include "backends/optix/runtime/launch.h"
#include "physiology/device/sif_elements.h"

namespace orvik {
namespace {

__global__ void finalize_sif_process_kernel(
    std::int32_t n_elements, std::int32_t n_bands, std::int32_t selected_band_count, const float* absorbed_top,
    const float* absorbed_bottom, const float* selected_absorbed_top, const float* selected_absorbed_bottom,
    const std::uint8_t* absorption_partition_valid, std::int32_t has_partition, const std::int32_t* material_ids,
    const float* material_phi_f, const std::int32_t* selected_band_indices, const float* element_phi_f,
    std::int32_t has_element_phi_f, float* phi_f, float* top, float* bottom, float* partition) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n_elements) return;
    optix::SifProcessKernelInputs q;
    q.n_bands = n_bands;
    q.absorbed_top = absorbed_top;
    q.absorbed_bottom = absorbed_bottom;
    q.selected_absorbed_top = selected_absorbed_top;
    q.selected_absorbed_bottom = selected_absorbed_bottom;
    q.material_ids = material_ids;
    q.material_phi_f = material_phi_f;
    q.selected_band_indices = selected_band_indices;
    q.element_phi_f = element_phi_f;
    phi_f[i] = physiology::sif_element_phi_f(q, i, has_element_phi_f != 0);
    const bool selected = has_partition != 0 && absorption_partition_valid[i] != 0;
    for (int64_t j = 0; j < selected_band_count; ++j) {
        const physiology::SifSelectedAbsorption r = physiology::sif_selected_absorption(q, i, j, selected);
        const int64_t o = i * selected_band_count + j;
        top[o] = r.top;
        bottom[o] = r.bottom;
        partition[o] = r.partition;
    }
}

}  // namespace

namespace optix {

void launch_sif_process_finalization(const SifProcessKernelInputs& in, const SifProcessKernelOutputs& out) {
    launch_items(finalize_sif_process_kernel, in.n_elements, "finalize_sif_process_kernel launch",
                 "finalize_sif_process_kernel execution", in.n_elements, in.n_bands, in.selected_band_count,
                 in.absorbed_top, in.absorbed_bottom, in.selected_absorbed_top, in.selected_absorbed_bottom,
                 in.absorption_partition_valid, in.has_partition, in.material_ids, in.material_phi_f,
                 in.selected_band_indices, in.element_phi_f, in.has_element_phi_f, out.phi_f, out.top, out.bottom,
                 out.partition);
}

}  // namespace optix
}  // namespace orvik
