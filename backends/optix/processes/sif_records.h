// The by-value parameter records of the SIF kernels and the launches over
// them. The records' layouts are device interface: the sizes and offsets are
// fixed below. The field names are the host requests', so one item body
// (physiology/device/sif_elements.h) reads either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::optix {

struct DeviceMeshSifAssemblyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_excitation_bands = 0;
    std::int32_t n_emission_bands = 0;
    const std::int32_t* material_slots = nullptr;  // [element]
    const float* phi_f = nullptr;  // [element]
    const float* apar_top = nullptr;  // [element, excitation]
    const float* apar_bottom = nullptr;
    const float* forward_matrices = nullptr;  // [material, emission, excitation]
    const float* backward_matrices = nullptr;
};

static_assert(sizeof(DeviceMeshSifAssemblyRequest) == 64 && alignof(DeviceMeshSifAssemblyRequest) == 8);
static_assert(offsetof(DeviceMeshSifAssemblyRequest, n_emission_bands) == 8 &&
              offsetof(DeviceMeshSifAssemblyRequest, material_slots) == 16 &&
              offsetof(DeviceMeshSifAssemblyRequest, apar_top) == 32 &&
              offsetof(DeviceMeshSifAssemblyRequest, backward_matrices) == 56);

struct DeviceSifAssemblyRequest {
    std::int32_t n_instances = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    std::int32_t bins = 0;  // theta_bins x phi_bins
    const float* positions = nullptr;  // [sample, 3]
    const float* normals = nullptr;  // [sample, 3]
    const std::int32_t* instance_ids = nullptr;  // [sample]
    const std::int32_t* grid_dims = nullptr;  // [instance, 3]
    const float* source_band_major = nullptr;  // [band, sample]
    const float* direct_source_band_major = nullptr;
    const float* bounds_min = nullptr;  // [instance, 3]
    const float* bounds_max = nullptr;
};

static_assert(sizeof(DeviceSifAssemblyRequest) == 96 && alignof(DeviceSifAssemblyRequest) == 8);
static_assert(offsetof(DeviceSifAssemblyRequest, bins) == 24 && offsetof(DeviceSifAssemblyRequest, positions) == 32 &&
              offsetof(DeviceSifAssemblyRequest, grid_dims) == 56 &&
              offsetof(DeviceSifAssemblyRequest, source_band_major) == 64 &&
              offsetof(DeviceSifAssemblyRequest, bounds_max) == 88);

// The work arrays of the Turbid assembly, cleared before the kernels run:
// with S the cell stride, B the bins, K the bands, the spatial field
// [instance, S, K], the orientation field [instance, B, K], the joint and
// direct joint fields [instance, S, B, K], the instance totals [instance, K]
// and the counts of the same without the band.
struct SifAssemblyWork {
    float* spatial = nullptr;
    float* orientation = nullptr;
    float* joint = nullptr;
    float* direct_joint = nullptr;
    float* instance_total = nullptr;
    float* instance_direct_total = nullptr;
    std::uint32_t* spatial_counts = nullptr;
    std::uint32_t* orientation_counts = nullptr;
    std::uint32_t* joint_counts = nullptr;
    std::uint32_t* instance_counts = nullptr;
};

// The outputs of the finalisation kernel: phi_f [element], then the
// selected top, bottom and partition [element, selected].
struct SifProcessKernelOutputs {
    float* phi_f = nullptr;
    float* top = nullptr;
    float* bottom = nullptr;
    float* partition = nullptr;
};

// The inputs of the finalisation kernel, passed as its plain arguments. The
// selected spectra and flags are zeros when the request has none, the
// element yields zeros when it has none.
struct SifProcessKernelInputs {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t selected_band_count = 0;
    const float* absorbed_top = nullptr;
    const float* absorbed_bottom = nullptr;
    const float* selected_absorbed_top = nullptr;
    const float* selected_absorbed_bottom = nullptr;
    const std::uint8_t* absorption_partition_valid = nullptr;
    std::int32_t has_partition = 0;
    const std::int32_t* material_ids = nullptr;
    const float* material_phi_f = nullptr;
    const std::int32_t* selected_band_indices = nullptr;
    const float* element_phi_f = nullptr;
    std::int32_t has_element_phi_f = 0;
};

// The mesh assembly over its items (elements x emission bands, at least 1
// and at most the device index limit); throws its launch and execution tags.
void launch_mesh_sif_source_assembly(const DeviceMeshSifAssemblyRequest& request, std::int32_t items, float* normal,
                                     float* reverse);

// The accumulation over the samples and the three finalisers over their
// items, queued in that order; one launch check ("SIF assembly kernel
// launch") and one wait ("SIF assembly kernel execution") for the four.
// Every count is at least 1 and at most the device index limit.
void launch_sif_source_assembly(const DeviceSifAssemblyRequest& request, const SifAssemblyWork& work,
                                std::int32_t spatial_items, std::int32_t orientation_items, std::int32_t joint_items);

// The finalisation over the elements.
void launch_sif_process_finalization(const SifProcessKernelInputs& in, const SifProcessKernelOutputs& out);

}  // namespace orvik::optix
