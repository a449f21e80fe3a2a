/*
 * Pins how an ExecutionRecord is rendered as a Python dict: which keys appear, in what order and
 * with which types, and which records are refused. Most tests take the fixture's complete record,
 * change the fields under test and render it again, so a failure points at those fields. The last
 * test instead covers add_field_program_metadata, which appends to a dict that the caller already
 * holds. The tests create Python objects directly, so an interpreter must be running before they
 * start.
 */
#include "core/bindings/execution_dict.h"
#include "core/bindings/field_program_metadata.h"

#include "tests/support/execution_record_fixture.h"
#include "tests/support/field_program_test_support.h"
#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using orvik::ExecutionRecord;
using orvik::bindings::make_execution_dict;
using orvik::test::kCpuSource;
using orvik::test::kIdentity;

using orvik::test::keys_of;

ExecutionRecord complete_record() { return orvik::test::complete_execution_record(); }

// The default codes must not pass for a real backend or workflow, since 0 already names one of
// each.
TEST(ExecutionRecord, UnwrittenCodesFailToRender) {
    EXPECT_THROW(make_execution_dict(ExecutionRecord{}), std::runtime_error);
}

TEST(MakeExecutionDict, CompleteRecordKeysInOrder) {
    // Python dicts iterate in insertion order, so comparing against a vector fixes the order in
    // which the keys are written as well as their names.
    const py::dict d = make_execution_dict(complete_record());
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"backend", "workflow", "executor", "native",
                                                    "field_program_profile", "field_program_key",
                                                    "field_program_requirements", "field_program_source_sha256",
                                                    "pipeline_create_jit_seconds", "dispatch_seconds"}));
    EXPECT_EQ(d["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "optical_backward");
    // The cast on the next line would also accept an int 1, so the Python type is checked on its
    // own. The float check further down is there for the same reason.
    EXPECT_TRUE(py::isinstance<py::bool_>(d["native"]));
    EXPECT_TRUE(d["native"].cast<bool>());
    EXPECT_EQ(d["field_program_key"].cast<std::string>(), "embree:optical_surface:mesh:constant:2500:v1");
    EXPECT_TRUE(py::isinstance<py::float_>(d["pipeline_create_jit_seconds"]));
    EXPECT_EQ(d["dispatch_seconds"].cast<double>(), 1.5);
}

TEST(MakeExecutionDict, FieldProgramKeysFollowTheProfile) {
    // The profile alone decides: once it is empty all four field-program keys go, although the
    // record's field_program_key is still set.
    ExecutionRecord no_profile = complete_record();
    no_profile.field_program_profile.clear();
    EXPECT_EQ(keys_of(make_execution_dict(no_profile)),
              (std::vector<std::string>{"backend", "workflow", "executor", "native", "pipeline_create_jit_seconds",
                                        "dispatch_seconds"}));

    // The opposite case: with a profile present the other three keys stay in the dict as empty
    // strings, so a reader can index them without testing for them.
    ExecutionRecord profile_only = complete_record();
    profile_only.field_program_profile = "sampled";
    profile_only.field_program_key.clear();
    profile_only.field_program_requirements.clear();
    profile_only.field_program_source_sha256.clear();
    const py::dict d = make_execution_dict(profile_only);
    EXPECT_EQ(d["field_program_profile"].cast<std::string>(), "sampled");
    for (const char* key : {"field_program_key", "field_program_requirements", "field_program_source_sha256"}) {
        EXPECT_EQ(d[key].cast<std::string>(), "") << key;
    }
}

TEST(MakeExecutionDict, TimingsOnlyWhenBothMeasured) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two timings appear together or not at all. A value counts as measured when it is at
    // least zero: -0.0 compares equal to 0.0 and passes, -1e-300 does not, and NaN fails the
    // comparison. In the second case the valid 0.0 is dropped along with the -1.0.
    const struct {
        double jit, dispatch;
        bool present;
    } cases[] = {
        {0.0, 0.0, true},  {0.0, -1.0, false}, {-1.0, 2.0, false},    {nan, 1.0, false},
        {1.0, nan, false}, {-0.0, 0.0, true},  {-1e-300, 1.0, false},
    };
    for (const auto& c : cases) {
        ExecutionRecord r = complete_record();
        r.pipeline_create_jit_seconds = c.jit;
        r.dispatch_seconds = c.dispatch;
        const py::dict d = make_execution_dict(r);
        EXPECT_EQ(d.contains("pipeline_create_jit_seconds"), c.present) << c.jit << " " << c.dispatch;
        EXPECT_EQ(d.contains("dispatch_seconds"), c.present) << c.jit << " " << c.dispatch;
    }
}

TEST(MakeExecutionDict, BackendAndWorkflowCodes) {
    // The numbers are written out instead of the named constants, so a change of the code behind a
    // name fails here.
    EXPECT_STREQ(orvik::bindings::backend_name(0), "optix");
    EXPECT_STREQ(orvik::bindings::backend_name(1), "vulkan");
    EXPECT_STREQ(orvik::bindings::backend_name(2), "embree");

    // The named codes have a gap: 11 lies between 10 and 12 yet has no name, so a check against
    // the largest code would not be enough. 19 follows the last name in this table, and 255 is the
    // largest value the type holds.
    const struct {
        std::uint8_t workflow;
        const char* name;  // nullptr: no name
    } workflows[] = {
        {0, "optical_backward"},
        {3, "optical_brf"},
        {9, "photosynthesis_process"},
        {10, "energy_balance_process"},
        {11, nullptr},
        {12, "sif_process_finalization"},
        {15, "lidar_waveform"},
        {17, "active_microwave"},
        {18, "four_component_classification"},
        {19, nullptr},
        {255, nullptr},
    };
    for (const auto& w : workflows) {
        ExecutionRecord r = complete_record();
        // The backend must be valid here, or its own error would hide the one about the workflow.
        r.backend = orvik::kNativeBackendOptix;
        r.workflow = w.workflow;
        if (w.name == nullptr) {
            // EXPECT_THROW cannot look at the message, so the exception is caught by hand; the
            // failure line is reached only when nothing was thrown.
            try {
                make_execution_dict(r);
                ADD_FAILURE() << "workflow " << int(w.workflow) << " rendered";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "unknown native workflow identity");
            }
        } else {
            EXPECT_EQ(make_execution_dict(r)["workflow"].cast<std::string>(), w.name);
        }
    }

    // The backend is resolved first, even when the workflow is bad too.
    ExecutionRecord r = complete_record();
    // Both codes are bad, so the message shows which of them was looked up first.
    r.backend = 3;
    r.workflow = 11;
    try {
        make_execution_dict(r);
        ADD_FAILURE() << "backend 3 rendered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown native backend identity");
    }
}

TEST(MakeExecutionDict, UndecodableTextRaisesThePythonError) {
    ExecutionRecord r = complete_record();
    // The byte 0xFF never occurs in valid UTF-8, so Python refuses to decode this text.
    r.executor = "embree.cpu.\xff";
    try {
        make_execution_dict(r);
        ADD_FAILURE() << "invalid UTF-8 rendered";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError));
    }
}

TEST(AddFieldProgramMetadata, AddsFourKeysAfterExistingOnes) {
    // A default selection is not selected, and the call then leaves the dict as it was.
    orvik::backend::FieldProgramSelection s;
    py::dict d;
    d["backend"] = "embree";
    orvik::backend::add_field_program_metadata(d, s);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"backend"}));

    s.selected = true;
    s.compiler.identity_sha256 = kIdentity;
    // The call takes the geometry before the workflow code, while the key text puts the workflow
    // first: embree:energy_balance:turbid:constant:128:v1.
    s.program = orvik::backend::make_native_program_key("embree", "turbid", 5, 0, 128, kCpuSource);
    orvik::backend::add_field_program_metadata(d, s);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"backend", "field_program_profile", "field_program_key",
                                                    "field_program_requirements", "field_program_source_sha256"}));
    EXPECT_EQ(d["field_program_profile"].cast<std::string>(), "constant");
    EXPECT_EQ(d["field_program_key"].cast<std::string>(), "embree:energy_balance:turbid:constant:128:v1");
    // The requirements entry holds the compiler's identity hash, not a list of requirements.
    EXPECT_EQ(d["field_program_requirements"].cast<std::string>(), kIdentity);
    EXPECT_EQ(d["field_program_source_sha256"].cast<std::string>(), kCpuSource);
}

}  // namespace
