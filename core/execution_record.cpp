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

ExecutionRecord::ExecutionRecord(ExecutionRecord&& other) noexcept
    : backend(other.backend),
      workflow(other.workflow),
      executor(take(other.executor)),
      native(other.native),
      field_program_profile(take(other.field_program_profile)),
      field_program_key(take(other.field_program_key)),
      field_program_requirements(take(other.field_program_requirements)),
      field_program_source_sha256(take(other.field_program_source_sha256)),
      pipeline_create_jit_seconds(other.pipeline_create_jit_seconds),
      dispatch_seconds(other.dispatch_seconds) {}

ExecutionRecord& ExecutionRecord::operator=(ExecutionRecord&& other) noexcept {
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
    if (!selection.selected) {
        record.field_program_profile.clear();
        record.field_program_key.clear();
        record.field_program_requirements.clear();
        record.field_program_source_sha256.clear();
        return;
    }
    record.field_program_profile = backend::field_requirement_kind_name(selection.program.coverage.profile);
    record.field_program_key = selection.program.key;
    record.field_program_requirements = selection.compiler.identity_sha256;
    record.field_program_source_sha256 = selection.program.coverage.identity_sha256;
}

}  // namespace orvik

namespace orvik::bindings {

namespace py = pybind11;

const char* backend_name(std::uint8_t backend) {
    switch (backend) {
        case kNativeBackendOptix: return "optix";
        case kNativeBackendVulkan: return "vulkan";
        case kNativeBackendEmbree: return "embree";
        default: throw std::runtime_error("unknown native backend identity");
    }
}

const char* native_workflow_name(std::uint8_t workflow) {
    constexpr std::size_t count = sizeof(kWorkflowNames) / sizeof(kWorkflowNames[0]);
    return workflow < count ? kWorkflowNames[workflow] : nullptr;
}

py::dict make_execution_dict(const ExecutionRecord& record) {
    // Both codes resolve before any key goes in.
    const char* backend = backend_name(record.backend);
    const char* workflow = native_workflow_name(record.workflow);
    if (workflow == nullptr) throw std::runtime_error("unknown native workflow identity");

    // py::str decodes strictly as UTF-8 and raises the Python decoding error.
    py::dict d;
    d["backend"] = py::str(backend);
    d["workflow"] = py::str(workflow);
    d["executor"] = py::str(record.executor);
    d["native"] = py::bool_(record.native);
    if (!record.field_program_profile.empty()) {
        d["field_program_profile"] = py::str(record.field_program_profile);
        d["field_program_key"] = py::str(record.field_program_key);
        d["field_program_requirements"] = py::str(record.field_program_requirements);
        d["field_program_source_sha256"] = py::str(record.field_program_source_sha256);
    }
    // A NaN fails both comparisons; -0.0 passes.
    if (record.pipeline_create_jit_seconds >= 0.0 && record.dispatch_seconds >= 0.0) {
        d["pipeline_create_jit_seconds"] = py::float_(record.pipeline_create_jit_seconds);
        d["dispatch_seconds"] = py::float_(record.dispatch_seconds);
    }
    return d;
}

}  // namespace orvik::bindings
