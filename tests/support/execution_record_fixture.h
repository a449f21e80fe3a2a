// A fully written execution record shared by the record and dictionary tests.
#pragma once

#include "core/execution_record.h"

#include "tests/support/field_program_test_support.h"

namespace orvik::test {

inline orvik::ExecutionRecord complete_execution_record() {
    orvik::ExecutionRecord r;
    r.backend = kNativeBackendEmbree;
    r.workflow = kNativeWorkflowOpticalBackward;
    r.executor = "embree.cpu.optical_backward";
    r.native = true;
    r.field_program_profile = "constant";
    r.field_program_key = "embree:optical_surface:mesh:constant:2500:v1";
    r.field_program_requirements = kIdentity;
    r.field_program_source_sha256 = kCpuSource;
    r.pipeline_create_jit_seconds = 0.0;
    r.dispatch_seconds = 1.5;
    return r;
}

}  // namespace orvik::test
