/*
 * Covers the layer between a backward optical run and Python: output names become a selection,
 * result vectors become a dictionary of arrays, native error flags become a Python exception, and
 * progress reports reach a Python function. The dictionary tests start from one complete small
 * image and extend or damage it in a single respect. The last test joins the steps by giving
 * simulate() a fake transport, so that names are parsed, the transport fills a result and the
 * dictionary is built from it. The tests that handle Python objects need an interpreter that is
 * already running.
 */
#include "core/bindings/execution_dict.h"
#include "core/bindings/optical_backward.h"
#include "core/bindings/progress.h"

#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using orvik::OpticalBackwardResult;
using orvik::OpticalOutputSelection;
using orvik::bindings::make_backward_result_dict;
using orvik::bindings::parse_optical_outputs;

using orvik::test::keys_of;

py::list names(std::initializer_list<const char*> items) {
    py::list list;
    for (const char* item : items) list.append(item);
    return list;
}

// Makes the stand-in orvik package importable for the native error path.
void add_support_path() {
    const char* root = std::getenv("ORVIK_TEST_DATA");
    // ASSERT_NE returns from this helper only: a missing variable is recorded as a failure, but
    // the calling test carries on.
    ASSERT_NE(root, nullptr);
    // The directory goes to the front of sys.path so that it is searched before the other entries,
    // and only if it is not there yet, so repeated calls do not pile up copies.
    py::list path = py::module_::import("sys").attr("path");
    const std::string support = std::string(root) + "/support";
    if (!path.contains(support)) path.insert(0, support);
}

// A complete 2 x 3 image of 2 bands whose values are their own indices.
OpticalBackwardResult small_result() {
    OpticalBackwardResult r;
    r.width = 3;
    r.height = 2;
    r.bands = 2;
    // 12 values are 2 rows x 3 columns x 2 bands with the band running fastest: row 1, column 2,
    // band 1 is at (1 * 3 + 2) * 2 + 1 = 11.
    for (int i = 0; i < 12; ++i) r.radiance.push_back(static_cast<float>(i));
    r.execution.backend = orvik::kNativeBackendEmbree;
    r.execution.workflow = orvik::kNativeWorkflowOpticalBackward;
    r.execution.executor = "embree.cpu.optical_backward";
    r.execution.native = true;
    return r;
}

// A repeated name acts like a single one. "radiance" sets none of the three flags, so asking for
// it gives the same selection as asking for nothing.
TEST(OpticalOutputs, ParsesNamesIntoSelection) {
    struct Case {
        // An initializer_list only refers to its array. That array lives as long as `cases`
        // because `cases` is brace-initialized directly; a Case built elsewhere and copied in
        // would be left dangling.
        std::initializer_list<const char*> outputs;
        int32_t max_order;
        bool standard_error, event_aov, scattering_order;
    };
    const Case cases[] = {
        {{}, 0, false, false, false},
        {{"radiance"}, 0, false, false, false},
        {{"radiance", "radiance"}, 0, false, false, false},
        {{"standard_error", "event_aov"}, -1, true, true, false},  // negative order passes without scattering_order
        {{"scattering_order", "scattering_order"}, 0, false, false, true},
    };
    for (const Case& c : cases) {
        const OpticalOutputSelection s = parse_optical_outputs(names(c.outputs), c.max_order);
        EXPECT_EQ(s.standard_error, c.standard_error);
        EXPECT_EQ(s.event_aov, c.event_aov);
        EXPECT_EQ(s.scattering_order, c.scattering_order);
        EXPECT_EQ(s.max_output_order, c.max_order);
    }
}

TEST(OpticalOutputs, RefusesUnknownNamesAndNegativeOrder) {
    struct Case {
        std::initializer_list<const char*> outputs;
        int32_t max_order;
        const char* message;
    };
    // Names match by exact case, and a valid name ahead of an unknown one does not save the call.
    const Case cases[] = {
        {{"Radiance"}, 0, "unknown optical output name: Radiance"},
        {{"standard_error", "depth"}, 0, "unknown optical output name: depth"},
        // The first unknown name stops the parse before the order check.
        {{"scattering_order", "x"}, -1, "unknown optical output name: x"},
        {{"scattering_order"}, -1, "max_output_order must be non-negative"},
    };
    for (const Case& c : cases) {
        try {
            parse_optical_outputs(names(c.outputs), c.max_order);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The 3 fails while being converted to a string, so the error is a pybind11 cast_error and not
    // the invalid_argument used for unknown names.
    py::list mixed;
    mixed.append("radiance");
    mixed.append(3);
    EXPECT_THROW(parse_optical_outputs(mixed, 0), py::cast_error);
}

// The argument is a bit mask. 6 is 2 | 4 and yields two clauses, while 16 yields the bare prefix,
// so a set bit need not add a clause; likewise the three bits 1 | 8 | 32 yield only two.
TEST(NativeTransportError, MessageListsClausesInBitOrder) {
    EXPECT_EQ(orvik::native_transport_error_message(16), "native transport aborted");
    EXPECT_EQ(orvik::native_transport_error_message(6),
              "native transport aborted; active region capacity (8 regions) exceeded; boundary traversal limit "
              "exceeded");
    EXPECT_EQ(orvik::native_transport_error_message(1 | 8 | 32),
              "native transport aborted; boundary query capacity (128 instances) exceeded; overlapping "
              "homogeneous and vegetation collisions are not validated");
}

TEST(BackwardResultDict, RadianceOnly) {
    const py::dict d = make_backward_result_dict(small_result());
    // The keys are compared as a sequence, so their order is part of the contract; a Python dict
    // keeps insertion order.
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"payload", "_execution"}));
    const auto payload = d["payload"].cast<py::array_t<float>>();
    EXPECT_EQ(payload.ndim(), 3);
    EXPECT_EQ(payload.shape(0), 2);
    EXPECT_EQ(payload.shape(1), 3);
    EXPECT_EQ(payload.shape(2), 2);
    EXPECT_EQ(payload.at(1, 2, 1), 11.0f);
}

// No selection is passed in: an optional key appears because its vector is filled, and is absent
// when the vector is empty.
TEST(BackwardResultDict, OptionalOutputsFollowTheVectors) {
    OpticalBackwardResult r = small_result();
    r.standard_error.assign(12, 0.5f);
    // 48 values are 4 components x 12 image values, so block k starts at 12 * k and "environment",
    // the third, starts at 24.
    for (int i = 0; i < 48; ++i) r.event_aov.push_back(static_cast<float>(i));
    // 2 orders x 12 image values need the 24 entries below, and the order becomes the leading axis
    // of a four-axis array.
    r.orders = 2;
    r.scattering_order.assign(24, 1.0f);
    const py::dict d = make_backward_result_dict(r);
    EXPECT_EQ(keys_of(d),
              (std::vector<std::string>{"payload", "standard_error", "event_aov", "scattering_order", "_execution"}));
    const py::dict aov = d["event_aov"];
    EXPECT_EQ(keys_of(aov), (std::vector<std::string>{"surface", "medium", "environment", "emission"}));
    // Component k is the k-th block of 12 values.
    EXPECT_EQ(aov["environment"].cast<py::array_t<float>>().at(0, 0, 0), 24.0f);
    const auto orders = d["scattering_order"].cast<py::array_t<float>>();
    EXPECT_EQ(orders.ndim(), 4);
    EXPECT_EQ(orders.shape(0), 2);
}

TEST(BackwardResultDict, ShortImageIsRefusedNotRead) {
    OpticalBackwardResult r = small_result();
    // The declared size still calls for 12 values, so shaping the array without a count check
    // would read past the end of the 5 that remain.
    r.radiance.resize(5);
    EXPECT_THROW(make_backward_result_dict(r), std::invalid_argument);
}

TEST(BackwardResultDict, NativeFlagsRaiseBackendFeatureUnavailable) {
    add_support_path();
    OpticalBackwardResult r = small_result();
    r.native_error_flags = 6;
    // With no radiance left, a size check made first would throw invalid_argument, so this also
    // pins that the flags are examined before the images.
    r.radiance.clear();  // the images of an aborted run are not read
    const py::dict expected_execution = orvik::bindings::make_execution_dict(r.execution);
    try {
        make_backward_result_dict(r);
        ADD_FAILURE() << "no error raised";
    } catch (py::error_already_set& e) {
        const py::object cls =
            py::module_::import("orvik._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
        // Another exception type might lack the attributes read below, and that lookup would throw
        // out of this handler, so the test stops here.
        ASSERT_TRUE(e.matches(cls));
        const py::object value = e.value();
        EXPECT_EQ(py::str(value).cast<std::string>(),
                  "native transport aborted; active region capacity (8 regions) exceeded; boundary traversal "
                  "limit exceeded");
        EXPECT_EQ(value.attr("backend").cast<std::string>(), "embree");
        EXPECT_EQ(value.attr("feature").cast<std::string>(), "homogeneous_medium");
        EXPECT_EQ(value.attr("native_error_flags").cast<uint32_t>(), 6u);
        // Both sides come from the same execution record, so this shows that the error carries the
        // dictionary, not that its contents are right.
        EXPECT_TRUE(py::object(value.attr("execution")).equal(expected_execution));
    }
}

TEST(Float32Array, ChecksTheElementCount) {
    // Rows fill first: element (1, 0) of a 2 x 2 array is at index 1 * 2 + 0 = 2, which holds 3.
    const auto a = orvik::bindings::to_float32_array({2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(a.at(1, 0), 3.0f);
    EXPECT_TRUE(a.flags() & py::array::c_style);
    EXPECT_THROW(orvik::bindings::to_float32_array({2, 3}, {1, 2}), std::invalid_argument);
    // -1 * -1 is 1 and matches the single value, so comparing the product with the count is not
    // enough; negative sizes have to be refused on their own.
    EXPECT_THROW(orvik::bindings::to_float32_array({-1, -1}, {1}), std::invalid_argument);
    // A zero dimension is valid: 0 * 3 = 0 values agrees with the empty vector.
    EXPECT_EQ(orvik::bindings::to_float32_array({0, 3}, {}).size(), 0);
}

TEST(ProgressBinding, CallsThePythonFunctionAndCarriesItsError) {
    py::list calls;
    // The capture copies the reference and not the list itself, so what the function appends shows
    // up in `calls`.
    const py::object record = py::cpp_function([calls](py::args args) mutable { calls.append(args); });
    const orvik::ProgressCallback cb = orvik::bindings::make_progress_callback(record);
    ASSERT_TRUE(static_cast<bool>(cb));
    cb(2, 5, 1.5f);
    ASSERT_EQ(calls.size(), 1u);
    // 1.5 is exact in both float and double, so equality holds after the widening to a Python
    // float.
    EXPECT_TRUE(py::object(calls[0]).equal(py::make_tuple(2, 5, 1.5)));

    // None: a callback that only looks for pending signals.
    const orvik::ProgressCallback quiet = orvik::bindings::make_progress_callback(py::none());
    // Even None yields a non-empty callback, so code that reports progress can call it without a
    // test.
    ASSERT_TRUE(static_cast<bool>(quiet));
    quiet(1, 2, 0.0f);
    EXPECT_EQ(calls.size(), 1u);

    // Not callable: accepted when wrapped, TypeError at the first report.
    const orvik::ProgressCallback bad = orvik::bindings::make_progress_callback(py::int_(3));
    try {
        bad(1, 1, 0.0f);
        ADD_FAILURE() << "no error raised";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
}

TEST(PayloadResult, KeysInOrder) {
    orvik::ExecutionRecord record = small_result().execution;
    // The payload passes through whatever its type; here a plain string stands where an array
    // usually does.
    const py::dict d = orvik::bindings::make_payload_result(py::str("anything"), record);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"payload", "_execution"}));
    EXPECT_EQ(d["payload"].cast<std::string>(), "anything");
}

TEST(SimulateBody, ParsesBeforeTheTransportRuns) {
    bool ran = false;
    // The transport returns its image through the reference parameter, and the dictionary is then
    // built from that object.
    const auto transport = [&](OpticalBackwardResult& r, const orvik::ProgressCallback&,
                               const OpticalOutputSelection&) {
        ran = true;
        r = small_result();
    };
    // A bad name has to throw before the transport starts, so that a misspelt output does not cost
    // a run. The valid call below uses the same transport and shows that `ran` does get set.
    EXPECT_THROW(orvik::bindings::simulate(py::none(), names({"bogus"}), 0, transport), std::invalid_argument);
    EXPECT_FALSE(ran);
    const py::dict d = orvik::bindings::simulate(py::none(), names({"radiance"}), 0, transport);
    EXPECT_TRUE(ran);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"payload", "_execution"}));
}

}  // namespace
