// Where a result came from: the ExecutionRecord that producers fill; the
// binding renders it as the "_execution" dictionary (core/bindings/execution_dict.h).
#pragma once

#include "core/field_program.h"

#include <cstdint>
#include <string>

namespace orvik {

// Module that produced a result.
enum NativeBackend : std::uint8_t {
    kNativeBackendOptix = 0,
    kNativeBackendVulkan = 1,
    kNativeBackendEmbree = 2,
};

// Native workflow codes of the execution record; 11 is unassigned.
enum NativeWorkflow : std::uint8_t {
    kNativeWorkflowOpticalBackward = 0,
    kNativeWorkflowOpticalForward = 1,
    kNativeWorkflowOpticalFlux = 2,
    kNativeWorkflowOpticalBrf = 3,
    kNativeWorkflowRadiationFieldProcess = 4,
    kNativeWorkflowPhysiologySolver = 5,
    kNativeWorkflowPhotosynthesisProcessStatic = 6,
    kNativeWorkflowAbsorbedParExtraction = 7,
    kNativeWorkflowPhotosynthesisProcessDynamic = 8,
    kNativeWorkflowPhotosynthesisProcess = 9,
    kNativeWorkflowEnergyBalanceProcess = 10,
    kNativeWorkflowSifProcessFinalization = 12,
    kNativeWorkflowSifSourceAssembly = 13,
    kNativeWorkflowLidarPointCloud = 14,
    kNativeWorkflowLidarWaveform = 15,
    kNativeWorkflowPassiveMicrowave = 16,
    kNativeWorkflowActiveMicrowave = 17,
    kNativeWorkflowFourComponentClassification = 18,
};

// Filled once by the producer of a result, rendered once by the binding.
struct ExecutionRecord {
    // Invalid codes until the producer writes them, so a forgotten write
    // fails at rendering instead of naming a wrong backend or workflow.
    std::uint8_t backend = 0xFF;
    std::uint8_t workflow = 0xFF;
    std::string executor;  // "<backend>.<technology>.<operation>"
    bool native = false;
    std::string field_program_profile;  // kind name of the selected program; empty: none selected
    std::string field_program_key;
    std::string field_program_requirements;   // compiler identity
    std::string field_program_source_sha256;  // program source identity
    double pipeline_create_jit_seconds = -1.0;  // seconds; -1 when not measured
    double dispatch_seconds = -1.0;             // seconds; -1 when not measured

    ExecutionRecord() = default;
    ExecutionRecord(const ExecutionRecord&) = default;
    ExecutionRecord& operator=(const ExecutionRecord&) = default;
    // Moves leave the source's texts empty.
    ExecutionRecord(ExecutionRecord&& other) noexcept;
    ExecutionRecord& operator=(ExecutionRecord&& other) noexcept;
};

// Copies the four field-program texts of a selected program into the record
// (profile = kind name of the program); leaves them empty when unselected.
void record_field_program(ExecutionRecord& record, const backend::FieldProgramSelection& selection);

// The record of a native run, so every mode names its producer the same way:
// native, the field-program texts of selection (none when null) and both
// timings in seconds (-1 when not measured).
ExecutionRecord native_execution_record(NativeBackend backend, NativeWorkflow workflow, std::string executor,
                                        const backend::FieldProgramSelection* selection = nullptr,
                                        double pipeline_create_jit_seconds = -1.0, double dispatch_seconds = -1.0);

}  // namespace orvik

namespace orvik::bindings {

// "optix", "vulkan" or "embree"; throws std::runtime_error "unknown native
// backend identity" for any other code.
const char* backend_name(std::uint8_t backend);

// The name of a native workflow code, or nullptr for 11 and codes above 18.
const char* native_workflow_name(std::uint8_t workflow);

}  // namespace orvik::bindings
