/*
 * Fills the record that tells which backend, workflow and field program produced a result, and
 * turns its codes back into names. A producer calls native_execution_record, which passes a
 * selection on to record_field_program; the codes are looked up later through backend_name and
 * native_workflow_name. The two lookups differ on an unknown code: the first throws, the second
 * returns null. Moving a record goes through take, so that a moved-from record has empty texts.
 */
#include "core/execution_record.h"

#include <stdexcept>
#include <utility>

namespace orvik {
namespace {

// Indexed by NativeWorkflow code; nullptr marks the unassigned code 11.
constexpr const char* kWorkflowNames[] = {
    "optical_backward",
    "optical_forward",
    "optical_flux",
    "optical_brf",
    "radiation_field_process",
    "physiology_solver",
    "photosynthesis_process_static",
    "absorbed_par_extraction",
    "photosynthesis_process_dynamic",
    "photosynthesis_process",
    "energy_balance_process",
    nullptr,
    "sif_process_finalization",
    "sif_source_assembly",
    "lidar_point_cloud",
    "lidar_waveform",
    "passive_microwave",
    "active_microwave",
    "four_component_classification",
};

// std::string's moved-from state is unspecified; the record promises empty texts.
std::string take(std::string& text) {
    std::string taken = std::move(text);
    text.clear();
    return taken;
}

}  // namespace

// Being noexcept lets a growing std::vector move its records instead of copying them. The codes,
// the flag and the timings are plain copies, so the source keeps them.
ExecutionRecord::ExecutionRecord(ExecutionRecord&& other) noexcept
    : backend(other.backend), workflow(other.workflow), executor(take(other.executor)), native(other.native),
      field_program_profile(take(other.field_program_profile)), field_program_key(take(other.field_program_key)),
      field_program_requirements(take(other.field_program_requirements)),
      field_program_source_sha256(take(other.field_program_source_sha256)),
      pipeline_create_jit_seconds(other.pipeline_create_jit_seconds), dispatch_seconds(other.dispatch_seconds) {}

ExecutionRecord& ExecutionRecord::operator=(ExecutionRecord&& other) noexcept {
    // A self-move changes nothing; it is the one case in which the source keeps its texts.
    if (this == &other) return *this;
    backend = other.backend;
    workflow = other.workflow;
    executor = take(other.executor);
    native = other.native;
    field_program_profile = take(other.field_program_profile);
    field_program_key = take(other.field_program_key);
    field_program_requirements = take(other.field_program_requirements);
    field_program_source_sha256 = take(other.field_program_source_sha256);
    pipeline_create_jit_seconds = other.pipeline_create_jit_seconds;
    dispatch_seconds = other.dispatch_seconds;
    return *this;
}

void record_field_program(ExecutionRecord& record, const backend::FieldProgramSelection& selection) {
    // Clearing matters for a reused record, which would otherwise still name the program of an
    // earlier run.
    if (!selection.selected) {
        record.field_program_profile.clear();
        record.field_program_key.clear();
        record.field_program_requirements.clear();
        record.field_program_source_sha256.clear();
        return;
    }
    // This is the kind of the program that runs, not the minimum the compiler asked for;
    // check_covered_by accepts a program of a larger kind.
    record.field_program_profile = backend::field_requirement_kind_name(selection.program.coverage.profile);
    record.field_program_key = selection.program.key;
    record.field_program_requirements = selection.compiler.identity_sha256;
    record.field_program_source_sha256 = selection.program.coverage.identity_sha256;
}

ExecutionRecord native_execution_record(NativeBackend backend, NativeWorkflow workflow, std::string executor,
                                        const backend::FieldProgramSelection* selection,
                                        double pipeline_create_jit_seconds, double dispatch_seconds) {
    ExecutionRecord record;
    record.backend = backend;
    record.workflow = workflow;
    record.executor = std::move(executor);
    record.native = true;
    if (selection != nullptr) record_field_program(record, *selection);
    record.pipeline_create_jit_seconds = pipeline_create_jit_seconds;
    record.dispatch_seconds = dispatch_seconds;
    return record;
}

}  // namespace orvik

namespace orvik::bindings {

const char* backend_name(std::uint8_t backend) {
    // A record whose backend was never written still holds 0xFF and ends in the default branch.
    switch (backend) {
        case kNativeBackendOptix: return "optix";
        case kNativeBackendVulkan: return "vulkan";
        case kNativeBackendEmbree: return "embree";
        default: throw std::runtime_error("unknown native backend identity");
    }
}

const char* native_workflow_name(std::uint8_t workflow) {
    // The table has 19 entries, so code 18 is the last that reads it; 19 and the unwritten 0xFF
    // fail the bound and give null. Code 11 passes the bound and gives the null stored there.
    // Callers must test the result before building a string from it.
    constexpr std::size_t count = sizeof(kWorkflowNames) / sizeof(kWorkflowNames[0]);
    return workflow < count ? kWorkflowNames[workflow] : nullptr;
}

}  // namespace orvik::bindings
