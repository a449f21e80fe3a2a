// The LiDAR result dictionary.
#include "core/bindings/lidar_result_dict.h"

#include "tests/support/expect_error.h"
#include "tests/support/python_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using orvik::test::expect_error;
using orvik::test::keys_of;
using orvik::test::shape_of;

// The buffers agree with their counts for 2 pulses and 2 wavelengths: 2 x 4 x 2 = 16 waveform
// samples and 1 return x 8 columns. Each sample equals its own flat index, which makes a wrong
// layout visible. Other tests break one count at a time.
orvik::LidarResult waveform_result() {
    orvik::LidarResult r;
    r.num_bins = 4;
    r.waveform = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 2 pulses x 4 bins x 2 wavelengths
    r.points = {0, 0, 1, 2.5f, 1, 1, 1, 1};
    r.num_returns = 1;
    r.timeline.num_returns = 1;
    r.timeline.min_emission_seconds = 1.0;
    // The top bit is set and the value needs more than 53 bits, so a detour through a signed
    // integer or a double would not go unnoticed.
    r.timeline.identity_xor = 0xFEDCBA9876543210ull;
    r.execution.backend = orvik::kNativeBackendEmbree;
    r.execution.workflow = orvik::kNativeWorkflowLidarWaveform;
    r.execution.executor = "embree.cpu.lidar_waveform";
    r.execution.native = true;
    return r;
}

TEST(LidarResultDict, KeysShapesAndCopies) {
    const orvik::LidarResult r = waveform_result();
    // The pulse count and the wavelength count come from the caller, in that order.
    const py::dict d = orvik::bindings::make_lidar_result_dict(r, 2, 2);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"waveform", "points", "num_bins", "num_returns",
                                                    "_transient_timeline", "_execution"}));
    const auto wf = d["waveform"].cast<py::array_t<float>>();
    EXPECT_EQ(shape_of(wf), (std::vector<py::ssize_t>{2, 4, 2}));
    // The layout is row-major with wavelength varying fastest: (1 x 4 + 3) x 2 + 1 = 15, the last
    // sample.
    EXPECT_EQ(wf.at(1, 3, 1), 15.0f);
    const auto points = d["points"].cast<py::array_t<float>>();
    EXPECT_EQ(shape_of(points), (std::vector<py::ssize_t>{1, 8}));
    EXPECT_EQ(points.at(0, 3), 2.5f);
    EXPECT_EQ(d["num_bins"].cast<int>(), 4);
    EXPECT_EQ(d["num_returns"].cast<int>(), 1);
    const py::dict t = d["_transient_timeline"];
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"num_returns", "min_emission_seconds", "max_emission_seconds",
                                                    "min_arrival_seconds", "max_arrival_seconds", "identity_xor"}));
    EXPECT_EQ(t["identity_xor"].cast<std::uint64_t>(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(t["min_emission_seconds"].cast<double>(), 1.0);
    const py::dict e = d["_execution"];
    EXPECT_EQ(e["executor"].cast<std::string>(), "embree.cpu.lidar_waveform");
    EXPECT_EQ(e["workflow"].cast<std::string>(), "lidar_waveform");
}

TEST(LidarResultDict, AMovedResultHandsItsWaveformAndPointsToTheArrays) {
    orvik::LidarResult r = waveform_result();
    // The addresses are taken before the move, since the vectors may not be relied on to hold the
    // data afterwards.
    const float* storage = r.waveform.data();
    const float* point_storage = r.points.data();
    // The copy must come first, because the second call consumes r; it then serves as the
    // reference for the values.
    const py::dict copied = orvik::bindings::make_lidar_result_dict(r, 2, 2);
    const py::dict moved = orvik::bindings::make_lidar_result_dict(std::move(r), 2, 2);
    EXPECT_EQ(keys_of(moved), keys_of(copied));
    // This cast would itself copy an array of another dtype, so the equal address below also shows
    // that the array was already float32.
    const auto wf = moved["waveform"].cast<py::array_t<float>>();
    EXPECT_EQ(wf.data(), storage);  // no copy
    EXPECT_EQ(shape_of(wf), (std::vector<py::ssize_t>{2, 4, 2}));
    EXPECT_TRUE(py::module_::import("numpy").attr("array_equal")(wf, copied["waveform"]).cast<bool>());
    EXPECT_TRUE(wf.writeable());
    const auto points = moved["points"].cast<py::array_t<float>>();
    EXPECT_EQ(points.data(), point_storage);
    EXPECT_EQ(shape_of(points), (std::vector<py::ssize_t>{1, 8}));
    EXPECT_TRUE(py::module_::import("numpy").attr("array_equal")(points, copied["points"]).cast<bool>());
}

TEST(LidarResultDict, NoWaveformAndNoReturnsGiveEmptyArrays) {
    // A direct-mode result: no waveform recorded, no return.
    orvik::LidarResult r;
    r.num_bins = 667;
    r.execution.backend = orvik::kNativeBackendEmbree;
    r.execution.workflow = orvik::kNativeWorkflowLidarPointCloud;
    r.execution.executor = "embree.cpu.lidar_point_cloud";
    const py::dict d = orvik::bindings::make_lidar_result_dict(r, 3, 2);
    // The pulse axis becomes 0 although 3 pulses were passed, while the bins and wavelengths keep
    // their sizes. The points likewise keep their 8 columns, so column indexing still works on an
    // empty result.
    EXPECT_EQ(shape_of(d["waveform"].cast<py::array>()), (std::vector<py::ssize_t>{0, 667, 2}));
    EXPECT_EQ(shape_of(d["points"].cast<py::array>()), (std::vector<py::ssize_t>{0, 8}));
    const py::dict t = d["_transient_timeline"];
    // Without returns the minima and maxima must read 0, not the infinities a running minimum
    // would start from.
    for (const auto& item : t) EXPECT_EQ(item.second.cast<double>(), 0.0) << item.first.cast<std::string>();
}

TEST(LidarResultDict, BuffersThatDisagreeWithTheirCountsAreRefused) {
    orvik::LidarResult r = waveform_result();
    // Two returns need 16 floats, but the buffer still holds 8.
    r.num_returns = 2;
    expect_error<std::runtime_error>([&] { orvik::bindings::make_lidar_result_dict(r, 2, 2); },
                                     "LiDAR points buffer length mismatch");
    // A new result restores the matching return count, so only the waveform can be at fault: 3 x 4
    // x 2 = 24 samples expected, 16 present.
    r = waveform_result();
    expect_error<std::runtime_error>([&] { orvik::bindings::make_lidar_result_dict(r, 3, 2); },
                                     "LiDAR waveform buffer length mismatch");
}

}  // namespace
