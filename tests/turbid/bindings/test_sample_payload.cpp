/*
 * Checks the Python form of a sample pool and the envelope that records which backend ran. The
 * pool is built by hand with values that follow from the sample number, so an array element shows
 * which row and column it came from. The envelope test compares the backend name found in the
 * result, or the error text when the call throws.
 */
#include "tests/support/python_test_support.h"
#include "turbid/bindings/sample_payload.h"

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using namespace orvik::turbid;
using orvik::test::keys_of;
using orvik::test::python_outcome;
using orvik::test::shape_of;

// Two owners of 2 and 1 samples; sample k has position (k, 10 k, 100 k)
// and property ids (k, k + 1, k + 2, k + 3).
TurbidSamplePool small_pool() {
    TurbidSamplePool pool;
    pool.domain_revision = 3;
    pool.geometry_revision = 4;
    pool.sampling_revision = 5;
    // The integer division k / 2 gives 0, 0, 1, so samples 0 and 1 belong to the first owner and
    // sample 2 to the second.
    for (std::uint64_t k = 0; k < 3; ++k) {
        TurbidLeafAreaSample s{};
        s.sample_id = (7ull << 32) | k;
        s.position[0] = float(k);
        s.position[1] = 10.0f * k;
        s.position[2] = 100.0f * k;
        s.normal[2] = 1.0f;
        s.weight = 0.5f;
        s.instance_id = 20 + k / 2;
        s.model_id = 30;
        s.medium_id = 40 + k / 2;
        for (std::uint64_t p = 0; p < 4; ++p) s.property_ids[p] = k + p;
        pool.samples.push_back(s);
    }
    pool.owners = {{20, 30, 40}, {21, 30, 41}};
    // Owner i holds the samples from offset i up to but not including offset i + 1. The table
    // therefore has one more entry than there are owners, and its last entry is the sample count.
    pool.owner_offsets = {0, 2, 3};
    pool.candidates_tested = {8, 16};
    return pool;
}

TEST(TurbidSamplesPayload, OneRowPerSampleInPoolOrder) {
    const py::dict p = make_turbid_samples_payload(small_pool());
    EXPECT_EQ(keys_of(p),
              (std::vector<std::string>{"semantics", "domain_revision", "geometry_revision", "sampling_revision",
                                        "sample_id", "position", "normal", "weight", "instance_id", "model_id",
                                        "medium_id", "property_ids", "owner_offsets", "candidates_tested"}));
    EXPECT_EQ(p["semantics"].cast<std::string>(), "scientific_leaf_area_integration_point");
    EXPECT_EQ(p["sampling_revision"].cast<std::uint64_t>(), 5u);
    const auto position = p["position"].cast<py::array_t<float>>();
    EXPECT_EQ(shape_of(position), (std::vector<py::ssize_t>{3, 3}));
    // Row 2, column 1 is the y of sample 2, 10 * 2 = 20; with the axes swapped it would be the z
    // of sample 1, 100.
    EXPECT_EQ(position.at(2, 1), 20.0f);
    const auto property_ids = p["property_ids"].cast<py::array_t<std::uint64_t>>();
    EXPECT_EQ(shape_of(property_ids), (std::vector<py::ssize_t>{3, 4}));
    EXPECT_EQ(property_ids.at(1, 3), 4u);
    EXPECT_EQ(p["medium_id"].cast<std::vector<std::uint64_t>>(), (std::vector<std::uint64_t>{40, 40, 41}));
    EXPECT_EQ(p["owner_offsets"].cast<std::vector<std::uint64_t>>(), (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(p["candidates_tested"].cast<std::vector<std::uint32_t>>(), (std::vector<std::uint32_t>{8, 16}));
    // The cast to a vector converts element by element and would accept another integer type, so
    // the element type is checked on the array itself.
    EXPECT_TRUE(py::isinstance<py::array_t<std::uint32_t>>(p["candidates_tested"]));
}

TEST(TurbidSamplingEnvelope, NamesEachBackendAndRefusesOthers) {
    const struct {
        std::uint8_t backend;
        std::string expected;
    } cases[] = {{0, "optix"}, {1, "vulkan"}, {2, "embree"}, {3, "runtime: unknown native backend identity"}};
    for (const auto& c : cases) {
        std::string name;
        // For backend 3 the call throws before the checks inside the lambda run; name stays empty
        // and result holds the error text.
        const std::string result = python_outcome([&] {
            const py::dict e = make_turbid_sampling_envelope(py::dict(), c.backend, "x.y.turbid_sampling", true);
            EXPECT_EQ(keys_of(e), (std::vector<std::string>{"payload", "_execution"}));
            const py::dict execution = e["_execution"];
            EXPECT_EQ(keys_of(execution), (std::vector<std::string>{"backend", "workflow", "executor", "native"}));
            EXPECT_EQ(execution["workflow"].cast<std::string>(), "_turbid_sampling_debug");
            // Identity with Python's True is stricter than truth: an integer 1 would fail.
            EXPECT_TRUE(py::object(execution["native"]).is(py::bool_(true)));
            name = execution["backend"].cast<std::string>();
        });
        EXPECT_EQ(result == "ok" ? name : result, c.expected);
    }
}

}  // namespace
