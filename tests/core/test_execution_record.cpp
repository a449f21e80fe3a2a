/*
 * Tests how an execution record starts, moves and gets filled. record_field_program copies four
 * texts from a program selection, and leaves them empty when nothing was selected.
 * native_execution_record builds a whole record for a native run from the backend, workflow and
 * executor, an optional selection and two timings, and its texts follow the same rule.
 */
#include "core/execution_record.h"

#include "tests/support/execution_record_fixture.h"
#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvik::ExecutionRecord;
using orvik::test::kCpuSource;
using orvik::test::kIdentity;

ExecutionRecord complete_record() { return orvik::test::complete_execution_record(); }

TEST(ExecutionRecord, DefaultsAndMove) {
    const ExecutionRecord fresh;
    EXPECT_FALSE(fresh.native);
    EXPECT_TRUE(fresh.executor.empty());
    EXPECT_TRUE(fresh.field_program_profile.empty());
    EXPECT_EQ(fresh.pipeline_create_jit_seconds, -1.0);
    EXPECT_EQ(fresh.dispatch_seconds, -1.0);

    ExecutionRecord source = complete_record();
    const ExecutionRecord moved(std::move(source));
    EXPECT_EQ(moved.executor, "embree.cpu.optical_backward");
    EXPECT_EQ(moved.field_program_source_sha256, kCpuSource);
    EXPECT_EQ(moved.dispatch_seconds, 1.5);
    // The standard leaves a moved-from string valid but with unspecified content. The empty texts
    // asserted here are a stricter rule, so that a moved-from record does not still name a
    // program.
    for (const std::string* text : {&source.executor, &source.field_program_profile, &source.field_program_key,
                                    &source.field_program_requirements, &source.field_program_source_sha256}) {
        EXPECT_TRUE(text->empty());
    }
    EXPECT_EQ(source.backend, orvik::kNativeBackendEmbree);  // non-texts are copied
}

TEST(RecordFieldProgram, CopiesTheSelectionTexts) {
    orvik::backend::FieldProgramSelection s;
    // The record starts out filled and s is not selected. Recording it must clear the texts, or
    // the record would go on naming the program of an earlier run.
    ExecutionRecord r = complete_record();
    orvik::record_field_program(r, s);
    EXPECT_TRUE(r.field_program_profile.empty());
    EXPECT_TRUE(r.field_program_key.empty());

    s.selected = true;
    s.compiler.identity_sha256 = kIdentity;
    s.program =
        orvik::backend::make_native_program_key("embree", "mesh", 1, orvik::backend::kFieldKindState, 2500, kCpuSource);
    orvik::record_field_program(r, s);
    EXPECT_EQ(r.field_program_profile, "state");
    EXPECT_EQ(r.field_program_key, "embree:optical_surface:mesh:state:2500:v1");
    // The two hashes have different sources: the requirements text is the compiler's identity,
    // while the source text is the hash given to make_native_program_key.
    EXPECT_EQ(r.field_program_requirements, kIdentity);
    EXPECT_EQ(r.field_program_source_sha256, kCpuSource);
}

TEST(NativeExecutionRecord, FillsEveryFieldOfANativeRun) {
    orvik::backend::FieldProgramSelection selected;
    selected.selected = true;
    selected.compiler.identity_sha256 = kIdentity;
    selected.program =
        orvik::backend::make_native_program_key("embree", "mesh", 1, orvik::backend::kFieldKindState, 2500, kCpuSource);
    const orvik::backend::FieldProgramSelection unselected;
    // A null selection and an unselected one must give the same empty texts. Timings pass through
    // unchanged, so a measured 0.0 stays distinct from the unmeasured -1.0.
    const struct {
        const orvik::backend::FieldProgramSelection* selection;
        double jit, dispatch;
        const char* profile;
    } cases[] = {
        {nullptr, -1.0, -1.0, ""},
        {&unselected, 0.0, -1.0, ""},
        {&selected, 0.0, 2.5, "state"},
        {&selected, -1.0, -1.0, "state"},
    };
    for (const auto& c : cases) {
        // The record's workflow comes from the argument and not from the program key: this run is
        // a lidar waveform although the key names optical_surface.
        const ExecutionRecord r =
            orvik::native_execution_record(orvik::kNativeBackendEmbree, orvik::kNativeWorkflowLidarWaveform,
                                           "embree.cpu.lidar_waveform", c.selection, c.jit, c.dispatch);
        EXPECT_EQ(r.backend, orvik::kNativeBackendEmbree);
        EXPECT_EQ(r.workflow, orvik::kNativeWorkflowLidarWaveform);
        EXPECT_EQ(r.executor, "embree.cpu.lidar_waveform");
        EXPECT_TRUE(r.native);
        EXPECT_EQ(r.field_program_profile, c.profile);
        // The null test has to come first, since && then skips the access through the pointer.
        const bool texts = c.selection != nullptr && c.selection->selected;
        EXPECT_EQ(r.field_program_key, texts ? "embree:optical_surface:mesh:state:2500:v1" : "");
        EXPECT_EQ(r.field_program_requirements, texts ? kIdentity : "");
        EXPECT_EQ(r.field_program_source_sha256, texts ? kCpuSource : "");
        EXPECT_EQ(r.pipeline_create_jit_seconds, c.jit);
        EXPECT_EQ(r.dispatch_seconds, c.dispatch);
    }
    // Unmeasured timings are the default.
    const ExecutionRecord plain = orvik::native_execution_record(
        orvik::kNativeBackendVulkan, orvik::kNativeWorkflowFourComponentClassification, "vulkan.four_component");
    EXPECT_EQ(plain.pipeline_create_jit_seconds, -1.0);
    EXPECT_EQ(plain.dispatch_seconds, -1.0);
}

}  // namespace
