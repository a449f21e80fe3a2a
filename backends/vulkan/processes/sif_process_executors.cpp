// The SIF executors on Vulkan: validation, per-call buffers, one submission
// and the read-back. Every refusal comes before the first buffer.
#include "backends/vulkan/processes/sif_process_executors.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/processes/process_program.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/sif_records.h"
#include "core/execution_record.h"
#include "core/field_program_native.h"
#include "core/scene/native_field_scene.h"

namespace orvik::vulkan {

namespace {

using namespace orvik::physiology;

// Binding count, push block and group size come from the record header in the shaders' shared
// directory, and the executor's add() calls must follow the same binding order.
constexpr ProcessProgram kSifProcess{"SIF process",
                                     kSifProcessProgramFile,
                                     kSifProcessFirstSlot,
                                     SIF_PROCESS_BINDING_COUNT,
                                     sizeof(SifProcessPushConstants),
                                     SIF_GROUP};
constexpr ProcessProgram kSifAssembly{"SIF assembly",
                                      kSifAssemblyProgramFile,
                                      kSifAssemblyFirstSlot,
                                      SIF_ASSEMBLY_BINDING_COUNT,
                                      sizeof(SifAssemblyPushConstants),
                                      SIF_GROUP};
constexpr ProcessProgram kMeshSifAssembly{
    "mesh SIF assembly",    kMeshSifAssemblyProgramFile,          kMeshSifAssemblyFirstSlot,
    MESH_SIF_BINDING_COUNT, sizeof(MeshSifAssemblyPushConstants), SIF_GROUP};

std::size_t sized(uint64_t n) { return static_cast<std::size_t>(n); }
std::size_t sized(int32_t n) { return static_cast<std::size_t>(n); }

}  // namespace

// Checks the scene first and the request second, then runs one stage with one item per element.
// The field-program selection made during the checks is kept until the end, where it goes into the
// execution record.
SifProcessResult run_sif_process_finalization(VulkanSceneManager& scene, const SifProcessRequest& request) {
    // The native view and the requirement check below read the scene, so its primitive tables are
    // brought up to date before either.
    scene.refresh_primitive_tables();
    const NativeFieldScene native(scene);
    // Refuses a scene without requirements first.
    const backend::FieldProgramState& state = std::as_const(scene).field_program_state();
    state.native_requirements(native.data());
    // The program name follows the scene's content: without medium kinds it is the mesh program,
    // with at least one the turbid program.
    const char* program = native.data().medium_kinds.empty() ? "mesh" : "turbid";
    const backend::FieldProgramSelection selection = backend::select_process_field_program(
        state, native.data(), "vulkan", program,
        artifact_sha256(program_path(scene.trace_shader(), kSifProcessProgramFile)));
    // Comes after the scene checks, so a scene error wins over a request error, and before the
    // sizes and buffers, which rely on a valid request.
    request.validate();

    const std::size_t elements = sized(request.n_elements);
    const std::size_t spectrum = sized(request.spectrum_size());
    const std::size_t selected = sized(request.selected_spectrum_size());
    const bool has_selection = request.has_selection();
    const bool has_element_phi_f = request.has_element_phi_f();
    // The flags are copied into 32-bit words, the type their buffer is made with. Without a
    // selection the vector stays empty and a null pointer is passed instead, which gives a zeroed
    // buffer.
    std::vector<uint32_t> valid;
    if (has_selection)
        valid.assign(request.absorption_partition_valid.begin(), request.absorption_partition_valid.end());

    // The position of each add() is its binding number, so the order here must match the shader.
    // Optional inputs are not left out when absent: they get a zeroed buffer of full size, so the
    // bindings after them keep their numbers.
    CallBuffers buffers(scene.context());
    buffers.add(spectrum, request.absorbed_top.data());
    buffers.add(spectrum, request.absorbed_bottom.data());
    buffers.add(spectrum, has_selection ? request.selected_absorbed_top.data() : nullptr);
    buffers.add(spectrum, has_selection ? request.selected_absorbed_bottom.data() : nullptr);
    buffers.add(elements, has_selection ? valid.data() : nullptr);
    buffers.add(elements, request.material_ids.data());
    buffers.add(sized(request.n_materials), request.material_phi_f.data());
    buffers.add(sized(request.selected_band_count), request.selected_band_indices.data());
    buffers.add(elements, has_element_phi_f ? request.element_phi_f.data() : nullptr);
    // The outputs start here, with the yield per element, followed by three arrays of the selected
    // spectrum size. They are read back below by the binding names of the shared header.
    buffers.add<float>(elements);
    for (int k = 0; k < 3; ++k) buffers.add<float>(selected);

    SifProcessPushConstants push{};
    push.n_elements = request.n_elements;
    push.n_bands = request.n_bands;
    push.selected_band_count = request.selected_band_count;
    // The two flags tell the program whether an optional buffer holds request data or filler
    // zeros, which it could not tell from the values alone.
    push.has_element_phi_f = has_element_phi_f ? 1u : 0u;
    push.has_selection = has_selection ? 1u : 0u;
    run_process_program<SifProcessPushConstants>(scene, kSifProcess, buffers, {{push, elements}});

    SifProcessResult result;
    result.phi_f = buffers.read<float>(SIF_PROCESS_BINDING_PHI_F, elements);
    result.absorbed_top = buffers.read<float>(SIF_PROCESS_BINDING_OUT_TOP, selected);
    result.absorbed_bottom = buffers.read<float>(SIF_PROCESS_BINDING_OUT_BOTTOM, selected);
    result.absorption_partition = buffers.read<float>(SIF_PROCESS_BINDING_PARTITION, selected);
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowSifProcessFinalization,
                                               "vulkan.slang.sif_process_finalization", &selection);
    return result;
}

// Distributes the samples over spatial cells, orientation bins and joint cells of each instance,
// by four stages over one set of buffers. Unlike the finalization above, it needs no field-program
// selection, so the execution record is made without one.
SifAssemblyResult run_sif_source_assembly(VulkanSceneManager& scene, const SifAssemblyRequest& request) {
    request.validate();
    // Validation bounds every product below by the 32-bit device index.
    const std::size_t instances = sized(request.n_instances);
    const std::size_t samples = sized(request.n_samples);
    const std::size_t bands = sized(request.n_bands);
    // Every instance gets the same number of cells, cell_stride, whatever its own grid dimensions.
    // With 2 instances, a stride of 8 and 3 bands there are 16 cells, and the spatial field holds
    // 48 floats.
    const std::size_t cells = instances * sized(request.cell_stride);
    const std::size_t bins = instances * sized(request.orientation_bin_count());
    const std::size_t joint = sized(request.joint_field_size());
    // The joint field already counts the bands, while its sample counts are per cell, so the bands
    // are divided out: a joint field of 120 values with 4 bands has 30 joint cells.
    const std::size_t joint_cells = joint / bands;

    CallBuffers buffers(scene.context());
    buffers.add(3 * samples, request.positions.data());
    buffers.add(3 * samples, request.normals.data());
    buffers.add(samples, request.instance_ids.data());
    buffers.add(3 * instances, request.grid_dims.data());
    buffers.add(bands * samples, request.source_band_major.data());
    buffers.add(bands * samples, request.direct_source_band_major.data());
    buffers.add(3 * instances, request.bounds_min.data());
    buffers.add(3 * instances, request.bounds_max.data());
    buffers.add<float>(cells * bands);
    buffers.add<float>(bins * bands);
    buffers.add<float>(joint);
    buffers.add<float>(joint);
    // Working arrays: the means and direct means; the samples' buckets and
    // the sorted samples; the used samples and the bucket cursors.
    buffers.add<float>(2 * instances * bands);
    // Two arrays of one entry per sample share this binding, so that the bucket of a sample and
    // the sorted order can exist side by side.
    buffers.add<int32_t>(2 * samples);
    // The next three buffers are results as well as counters: they are read back at the end as the
    // sample counts. They carry no band factor, because a sample counts once for its cell whatever
    // its spectrum.
    buffers.add<uint32_t>(cells);
    buffers.add<uint32_t>(bins);
    buffers.add<uint32_t>(joint_cells);
    // One word per instance comes first, then one cursor per joint cell: 2 instances and 30 joint
    // cells make 32 words. The zeros written by add() are the starting values.
    buffers.add<uint32_t>(instances + joint_cells);

    SifAssemblyPushConstants push{};
    push.n_instances = request.n_instances;
    push.n_samples = request.n_samples;
    push.n_bands = request.n_bands;
    push.cell_stride = request.cell_stride;
    push.theta_bins = request.theta_bins;
    push.phi_bins = request.phi_bins;
    std::vector<std::pair<SifAssemblyPushConstants, uint64_t>> stages;
    // The stages depend on each other in this order, and the barrier that record_process_stages
    // puts between two dispatches makes the writes of one visible to the next. The item count
    // differs by stage: samples for the first, then output values, with the bands included, for
    // the other three.
    for (const auto& [stage, items] : {std::pair<uint32_t, std::size_t>{SIF_STAGE_COUNT, samples},
                                       {SIF_STAGE_SORT, cells * bands},
                                       {SIF_STAGE_SUM, bins * bands},
                                       {SIF_STAGE_FILL, joint}}) {
        // Only the stage number changes between the push blocks. emplace_back stores a copy, so
        // reusing the same variable does not alter the stages already listed.
        push.stage = stage;
        stages.emplace_back(push, items);
    }
    run_process_program(scene, kSifAssembly, buffers, stages);

    SifAssemblyResult result;
    // Read by binding name and with the sizes used to create the buffers. The means, buckets and
    // cursors stay behind and are freed with the call's buffers.
    result.spatial_field = buffers.read<float>(SIF_ASSEMBLY_BINDING_SPATIAL, cells * bands);
    result.orientation_field = buffers.read<float>(SIF_ASSEMBLY_BINDING_ORIENTATION, bins * bands);
    result.joint_field = buffers.read<float>(SIF_ASSEMBLY_BINDING_JOINT, joint);
    result.direct_joint_field = buffers.read<float>(SIF_ASSEMBLY_BINDING_DIRECT_JOINT, joint);
    result.spatial_counts = buffers.read<uint32_t>(SIF_ASSEMBLY_BINDING_SPATIAL_COUNTS, cells);
    result.orientation_counts = buffers.read<uint32_t>(SIF_ASSEMBLY_BINDING_ORIENTATION_COUNTS, bins);
    result.joint_counts = buffers.read<uint32_t>(SIF_ASSEMBLY_BINDING_JOINT_COUNTS, joint_cells);
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowSifSourceAssembly,
                                               "vulkan.slang.sif_source_assembly");
    return result;
}

// Runs one stage whose items are the values of the source arrays, not the elements. The same
// dispatch serves the normal and the reverse source, which have equal length.
MeshSifAssemblyResult run_mesh_sif_source_assembly(VulkanSceneManager& scene, const MeshSifAssemblyRequest& request) {
    request.validate();
    const std::size_t elements = sized(request.n_elements);
    const std::size_t apar = sized(request.apar_size());
    const std::size_t matrix = sized(request.matrix_size());
    const std::size_t source = sized(request.source_size());

    CallBuffers buffers(scene.context());
    // Binding order again: two arrays per element, the absorbed PAR of the two faces, the forward
    // and backward matrices, then the two zeroed outputs.
    buffers.add(elements, request.material_slots.data());
    buffers.add(elements, request.phi_f.data());
    buffers.add(apar, request.apar_top.data());
    buffers.add(apar, request.apar_bottom.data());
    buffers.add(matrix, request.forward_matrices.data());
    buffers.add(matrix, request.backward_matrices.data());
    buffers.add<float>(source);
    buffers.add<float>(source);

    MeshSifAssemblyPushConstants push{};
    push.n_elements = request.n_elements;
    push.n_materials = request.n_materials;
    push.n_excitation_bands = request.n_excitation_bands;
    push.n_emission_bands = request.n_emission_bands;
    run_process_program<MeshSifAssemblyPushConstants>(scene, kMeshSifAssembly, buffers, {{push, source}});

    MeshSifAssemblyResult result;
    result.normal_source = buffers.read<float>(MESH_SIF_BINDING_NORMAL_SOURCE, source);
    result.reverse_source = buffers.read<float>(MESH_SIF_BINDING_REVERSE_SOURCE, source);
    // The workflow constant is the same as in run_sif_source_assembly; the last string is what
    // tells the two assemblies apart in the record.
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowSifSourceAssembly,
                                               "vulkan.slang.mesh_sif_source_assembly");
    return result;
}

}  // namespace orvik::vulkan
