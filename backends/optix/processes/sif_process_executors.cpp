// The SIF executors on CUDA: every refusal, including a launch wider than
// the device's 32-bit item index, comes before the first device call; the
// call's arrays are released on every exit.
#include "backends/optix/processes/sif_process_executors.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backends/optix/processes/plant_process_executors.h"
#include "backends/optix/processes/sif_records.h"
#include "backends/optix/runtime/device_array.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/checked_size.h"
#include "core/execution_record.h"

namespace orvik::optix {

using namespace orvik::physiology;

namespace {

// Finalization's arrays differ from the SifDeviceArray used by the two assemblies below in the tag
// set they are given.
template <class T>
using SifProcessArray = ScopedDeviceArray<T, kSifProcessDeviceArrayTags>;

// The items of one launch, counted in 64 bits: a count the launch's 32-bit
// grid cannot take is refused, never truncated.
std::int32_t launch_count(std::uint64_t items, const char* what) {
    // The check has to run before the cast: 3,000,000,000 items would otherwise turn into
    // -1,294,967,296 in the signed 32-bit result.
    check_native_device_indexing(items, what);
    return static_cast<std::int32_t>(items);
}

}  // namespace

// Turns absorbed spectra into yields and selected-band outputs with one launch. The scene serves
// only the field-program choice, which runs before the request is validated, so a scene mismatch
// is reported ahead of a malformed request. The choice is kept until the end because the execution
// record carries it.
SifProcessResult run_sif_process_finalization(Simulator&, SceneManager& scene, const SifProcessRequest& request) {
    const SceneDescription& description = scene;
    // Refuses a scene without requirements before anything else.
    (void)description.field_program_state().compiler_requirements();
    const backend::FieldProgramSelection selection = select_process_field_program(&scene, kSifProcessSourceSha256);
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    const std::uint64_t spectrum = request.spectrum_size();
    // These bounds also refuse an empty band axis: with n_bands at 0, a selected count of 0 fails
    // the first test and 1 fails the second. The outputs are sized from this count, so it is
    // settled before selected_spectrum_size is used.
    if (request.selected_band_count < 1 || request.selected_band_count > request.n_bands) {
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    }
    const std::uint64_t selected = request.selected_spectrum_size();
    if (request.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const std::int32_t n = request.n_elements;
    // An empty validity vector is what marks the partition as absent. This one flag decides both
    // what is uploaded for the selected spectra and what has_partition tells the kernel, so the
    // two cannot disagree.
    const bool partitioned = !request.absorption_partition_valid.empty();
    const bool element_yields = request.has_element_phi_f();

    // Inputs and selected inputs span the full spectrum, while the three band outputs further down
    // span only the selected bands. Each array is a local owner, so a refused allocation or a
    // failed upload releases those already made.
    const SifProcessArray<float> top(spectrum), bottom(spectrum), selected_top(spectrum), selected_bottom(spectrum);
    const SifProcessArray<std::uint8_t> valid(counted(n));
    const SifProcessArray<std::int32_t> material_ids(counted(n));
    const SifProcessArray<std::int32_t> band_indices(counted(request.selected_band_count));
    const SifProcessArray<float> material_phi_f(counted(request.n_materials)), element_phi_f(counted(n));
    const SifProcessArray<float> phi_f(counted(n)), out_top(selected), out_bottom(selected), partition(selected);
    top.upload(request.absorbed_top);
    bottom.upload(request.absorbed_bottom);
    if (partitioned) {
        selected_top.upload(request.selected_absorbed_top);
        selected_bottom.upload(request.selected_absorbed_bottom);
        valid.upload(request.absorption_partition_valid);
    } else {
        // The record carries the selected-spectrum and validity pointers in both cases, so an
        // absent partition is filled with zeros of the same sizes instead of being left without
        // contents.
        const std::vector<float> zeros(spectrum, 0.0f);
        selected_top.upload(zeros);
        selected_bottom.upload(zeros);
        // The temporary vector dies at the end of this statement, so upload must have finished
        // reading it when it returns.
        valid.upload(std::vector<std::uint8_t>(counted(n), 0));
    }
    material_ids.upload(request.material_ids);
    material_phi_f.upload(request.material_phi_f);
    band_indices.upload(request.selected_band_indices);
    // Material yields are uploaded in either case. Element yields are optional and follow the
    // partition's pattern: zeros fill the array when they are absent, and has_element_phi_f tells
    // the kernel which case holds.
    if (element_yields) {
        element_phi_f.upload(request.element_phi_f);
    } else {
        element_phi_f.upload(std::vector<float>(counted(n), 0.0f));
    }

    // The record only borrows the arrays' device pointers, so the arrays must stay in scope
    // through the launch and the copies back to the host.
    SifProcessKernelInputs in;
    in.n_elements = n;
    in.n_bands = request.n_bands;
    in.selected_band_count = request.selected_band_count;
    in.absorbed_top = top.data;
    in.absorbed_bottom = bottom.data;
    in.selected_absorbed_top = selected_top.data;
    in.selected_absorbed_bottom = selected_bottom.data;
    in.absorption_partition_valid = valid.data;
    in.has_partition = partitioned ? 1 : 0;
    in.material_ids = material_ids.data;
    in.material_phi_f = material_phi_f.data;
    in.selected_band_indices = band_indices.data;
    in.element_phi_f = element_phi_f.data;
    in.has_element_phi_f = element_yields ? 1 : 0;
    // The outputs are matched by position and share one pointer type, so a swapped pair would
    // still compile.
    launch_sif_process_finalization(in, {phi_f.data, out_top.data, out_bottom.data, partition.data});

    SifProcessResult result;
    result.phi_f = phi_f.to_host();
    result.absorbed_top = out_top.to_host();
    result.absorbed_bottom = out_bottom.to_host();
    result.absorption_partition = partition.to_host();
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowSifProcessFinalization,
                                               "optix.cuda.sif_process_finalization", &selection);
    return result;
}

// Gathers the samples' sources into spatial, orientation and joint fields with their counts. It
// takes no scene, so its execution record carries no field-program selection.
SifAssemblyResult run_sif_source_assembly(Simulator&, const SifAssemblyRequest& request) {
    request.validate();
    const std::uint64_t instances = counted(request.n_instances);
    const std::uint64_t samples = counted(request.n_samples);
    const std::uint64_t bands = counted(request.n_bands);
    // The factors are widened before multiplying: 50,000 instances with a stride of 50,000 give
    // 2,500,000,000 cells, beyond a signed 32-bit product. These totals cover all instances; with
    // 2 instances, a stride of 8 and 3 bands there are 16 cells and 48 spatial items.
    const std::uint64_t cells = instances * counted(request.cell_stride);
    const std::uint64_t bins = instances * request.orientation_bin_count();
    const std::uint64_t joint = request.joint_field_size();
    // Validation bounds each by the device index; the launches rely on it.
    const std::int32_t spatial_items = launch_count(cells * bands, "SIF spatial field");
    const std::int32_t orientation_items = launch_count(bins * bands, "SIF orientation field");
    const std::int32_t joint_items = launch_count(joint, "SIF joint field");

    const SifDeviceArray<float> positions(3 * samples), normals(3 * samples);
    const SifDeviceArray<std::int32_t> instance_ids(samples), grid_dims(3 * instances);
    const SifDeviceArray<float> source(bands * samples), direct_source(bands * samples);
    const SifDeviceArray<float> bounds_min(3 * instances), bounds_max(3 * instances);
    positions.upload(request.positions);
    normals.upload(request.normals);
    instance_ids.upload(request.instance_ids);
    grid_dims.upload(request.grid_dims);
    source.upload(request.source_band_major);
    direct_source.upload(request.direct_source_band_major);
    bounds_min.upload(request.bounds_min);
    bounds_max.upload(request.bounds_max);

    const SifDeviceArray<float> spatial(cells * bands), orientation(bins * bands), joint_field(joint),
        direct_joint(joint), instance_total(instances * bands), instance_direct_total(instances * bands);
    // Counters have no band axis, so the joint size is divided by the bands: 288 joint values over
    // 3 bands need 96 counters. The band count must be nonzero by this point.
    const SifDeviceArray<std::uint32_t> spatial_counts(cells), orientation_counts(bins), joint_counts(joint / bands),
        instance_counts(instances);
    // Every output is cleared before the launch, so an entry the kernels leave untouched does not
    // read back as leftover memory.
    spatial.clear();
    orientation.clear();
    joint_field.clear();
    direct_joint.clear();
    instance_total.clear();
    instance_direct_total.clear();
    spatial_counts.clear();
    orientation_counts.clear();
    joint_counts.clear();
    instance_counts.clear();

    DeviceSifAssemblyRequest q;
    q.n_instances = request.n_instances;
    q.n_samples = request.n_samples;
    q.n_bands = request.n_bands;
    q.cell_stride = request.cell_stride;
    q.theta_bins = request.theta_bins;
    q.phi_bins = request.phi_bins;
    // This is the bin count of one instance, unlike the local bins, which covers all of them: with
    // 2 instances of 6 bins the record gets 6 while the local holds 12. The narrowing follows the
    // range check on the larger orientation item count.
    q.bins = static_cast<std::int32_t>(request.orientation_bin_count());
    q.positions = positions.data;
    q.normals = normals.data;
    q.instance_ids = instance_ids.data;
    q.grid_dims = grid_dims.data;
    q.source_band_major = source.data;
    q.direct_source_band_major = direct_source.data;
    q.bounds_min = bounds_min.data;
    q.bounds_max = bounds_max.data;
    // Positional as well: the six float fields come first, then the four counters, in the order
    // the work record declares them.
    const SifAssemblyWork work{spatial.data,        orientation.data,        joint_field.data,
                               direct_joint.data,   instance_total.data,     instance_direct_total.data,
                               spatial_counts.data, orientation_counts.data, joint_counts.data,
                               instance_counts.data};
    launch_sif_source_assembly(q, work, spatial_items, orientation_items, joint_items);

    SifAssemblyResult result;
    // The instance totals, direct totals and instance counts are not copied back; they serve the
    // launch alone and are released on return.
    result.spatial_field = spatial.to_host();
    result.orientation_field = orientation.to_host();
    result.joint_field = joint_field.to_host();
    result.direct_joint_field = direct_joint.to_host();
    result.spatial_counts = spatial_counts.to_host();
    result.orientation_counts = orientation_counts.to_host();
    result.joint_counts = joint_counts.to_host();
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowSifSourceAssembly,
                                               "optix.cuda.sif_source_assembly");
    return result;
}

// Builds the normal and reverse sources of mesh elements from their yields, APAR and the matrices
// of their material slots, in one launch over the source entries.
MeshSifAssemblyResult run_mesh_sif_source_assembly(Simulator&, const MeshSifAssemblyRequest& request) {
    request.validate();
    if (request.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const std::uint64_t n = counted(request.n_elements);
    const std::uint64_t apar = request.apar_size();
    const std::uint64_t matrices = request.matrix_size();
    const std::uint64_t sources = request.source_size();
    // Both outputs have this size and share the single launch, so one range check covers them.
    const std::int32_t items = launch_count(sources, "mesh SIF source");

    const SifDeviceArray<std::int32_t> slots(n);
    const SifDeviceArray<float> phi_f(n), apar_top(apar), apar_bottom(apar), forward(matrices), backward(matrices);
    const SifDeviceArray<float> normal(sources), reverse(sources);
    slots.upload(request.material_slots);
    phi_f.upload(request.phi_f);
    apar_top.upload(request.apar_top);
    apar_bottom.upload(request.apar_bottom);
    forward.upload(request.forward_matrices);
    backward.upload(request.backward_matrices);
    normal.clear();
    reverse.clear();

    DeviceMeshSifAssemblyRequest q;
    q.n_elements = request.n_elements;
    q.n_excitation_bands = request.n_excitation_bands;
    q.n_emission_bands = request.n_emission_bands;
    q.material_slots = slots.data;
    q.phi_f = phi_f.data;
    q.apar_top = apar_top.data;
    q.apar_bottom = apar_bottom.data;
    q.forward_matrices = forward.data;
    q.backward_matrices = backward.data;
    launch_mesh_sif_source_assembly(q, items, normal.data, reverse.data);

    MeshSifAssemblyResult result;
    result.normal_source = normal.to_host();
    result.reverse_source = reverse.to_host();
    // The workflow constant is the same as for the other assembly; only the kernel name tells the
    // two records apart.
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowSifSourceAssembly,
                                               "optix.cuda.mesh_sif_source_assembly");
    return result;
}

}  // namespace orvik::optix
