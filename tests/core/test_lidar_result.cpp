// LiDAR request checks and the result dictionary.
#include "core/lidar_result.h"
#include "core/lidar_result_dict.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

template <typename E, typename F>
void expect_error(F f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

std::vector<std::string> keys_of(const py::dict& d) {
    std::vector<std::string> keys;
    for (const auto& item : d) keys.push_back(item.first.cast<std::string>());
    return keys;
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

TEST(LidarRequest, DefaultWindowHas667Bins) {
    const orvik::LidarRequest r;
    // 100 / 0.15f = 666.67 in single precision, truncated, plus one.
    EXPECT_EQ(orvik::lidar_num_bins(r.range_resolution, r.min_range, r.max_range), 667);
    // A window narrower than one bin still has one bin.
    EXPECT_EQ(orvik::lidar_num_bins(1.0f, 5.0f, 5.5f), 1);
}

TEST(LidarRequest, UndefinedRunParametersAreRefused) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        float resolution, min_range, max_range;
        std::int32_t wavelengths;
        float fwhm_ns;
        const char* message;
    } cases[] = {
        {0.0f, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {-0.15f, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {nan, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {inf, 0.0f, 100.0f, 1, 4.0f, "LiDAR range_resolution must be positive and finite"},
        {0.15f, 0.0f, inf, 1, 4.0f, "LiDAR min_range and max_range must be finite"},
        {0.15f, nan, 100.0f, 1, 4.0f, "LiDAR min_range and max_range must be finite"},
        {0.15f, 10.0f, 10.0f, 1, 4.0f, "LiDAR max_range must be greater than min_range"},
        {0.15f, 10.0f, 5.0f, 1, 4.0f, "LiDAR max_range must be greater than min_range"},
        // 1e9 m in 1e-3 m bins is 1e12 bins, beyond 32-bit indexing.
        {1e-3f, 0.0f, 1e9f, 1, 4.0f, "LiDAR range bin count exceeds native device indexing"},
        {0.15f, 0.0f, 100.0f, 1, 0.0f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {0.15f, 0.0f, 100.0f, 1, -4.0f, "LiDAR pulse_fwhm_ns must be positive and finite"},
        {0.15f, 0.0f, 100.0f, 0, 4.0f, "LiDAR num_wavelengths must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::invalid_argument>(
            [&] {
                orvik::check_lidar_run_parameters(c.resolution, c.min_range, c.max_range, c.wavelengths, c.fwhm_ns);
            },
            c.message);
    }
    EXPECT_EQ(orvik::check_lidar_run_parameters(0.15f, 0.0f, 100.0f, 3, 4.0f), 667);
}

TEST(LidarRequest, WaveformSizeOverflowIsRefused) {
    EXPECT_EQ(orvik::lidar_waveform_size(2, 667, 3), 4002u);
    constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
    if (sizeof(std::size_t) == 8) {
        // 2^31 cubed is 2^93, beyond 64 bits.
        expect_error<std::overflow_error>([&] { orvik::lidar_waveform_size(big, big, big); },
                                          "LiDAR waveform size overflows size_t");
    }
}

TEST(LidarRequest, PulseArrayChecks) {
    expect_error<std::invalid_argument>([] { orvik::check_lidar_array_dimensions(2); },
                                        "array has incorrect number of dimensions: 2; expected 1");
    orvik::check_lidar_array_dimensions(1);
    const char* const flat = "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values";
    const char* const times = "pulse_times must have num_pulses values";
    const struct {
        std::size_t origins, directions, times;
        std::int32_t num_pulses;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {6, 6, 2, 2, nullptr},
        {0, 0, 0, 0, nullptr},
        {5, 6, 2, 2, flat},
        {6, 5, 2, 2, flat},
        {6, 6, 1, 2, times},
        {6, 6, 3, 2, times},
        {0, 0, 0, -1, flat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.origins) + "/" + std::to_string(c.directions) + "/" + std::to_string(c.times));
        if (c.message == nullptr) {
            orvik::check_lidar_pulse_arrays(c.origins, c.directions, c.times, c.num_pulses);
        } else {
            expect_error<std::invalid_argument>(
                [&] { orvik::check_lidar_pulse_arrays(c.origins, c.directions, c.times, c.num_pulses); }, c.message);
        }
    }
}

orvik::LidarResult waveform_result() {
    orvik::LidarResult r;
    r.num_bins = 4;
    r.waveform = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // 2 pulses x 4 bins x 2 wavelengths
    r.points = {0, 0, 1, 2.5f, 1, 1, 1, 1};
    r.num_returns = 1;
    r.timeline.num_returns = 1;
    r.timeline.min_emission_seconds = 1.0;
    r.timeline.identity_xor = 0xFEDCBA9876543210ull;
    r.execution.backend = orvik::kNativeBackendEmbree;
    r.execution.workflow = orvik::kNativeWorkflowLidarWaveform;
    r.execution.executor = "embree.cpu.lidar_waveform";
    r.execution.native = true;
    return r;
}

TEST(LidarResultDict, KeysShapesAndCopies) {
    const orvik::LidarResult r = waveform_result();
    const py::dict d = orvik::bindings::make_lidar_result_dict(r, 2, 2);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"waveform", "points", "num_bins", "num_returns",
                                                    "_transient_timeline", "_execution"}));
    const auto wf = d["waveform"].cast<py::array_t<float>>();
    EXPECT_EQ(shape_of(wf), (std::vector<py::ssize_t>{2, 4, 2}));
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

TEST(LidarResultDict, NoWaveformAndNoReturnsGiveEmptyArrays) {
    // A direct-mode result: no waveform recorded, no return.
    orvik::LidarResult r;
    r.num_bins = 667;
    r.execution.backend = orvik::kNativeBackendEmbree;
    r.execution.workflow = orvik::kNativeWorkflowLidarPointCloud;
    r.execution.executor = "embree.cpu.lidar_point_cloud";
    const py::dict d = orvik::bindings::make_lidar_result_dict(r, 3, 2);
    EXPECT_EQ(shape_of(d["waveform"].cast<py::array>()), (std::vector<py::ssize_t>{0, 667, 2}));
    EXPECT_EQ(shape_of(d["points"].cast<py::array>()), (std::vector<py::ssize_t>{0, 8}));
    const py::dict t = d["_transient_timeline"];
    for (const auto& item : t) EXPECT_EQ(item.second.cast<double>(), 0.0) << item.first.cast<std::string>();
}

TEST(LidarResultDict, BuffersThatDisagreeWithTheirCountsAreRefused) {
    orvik::LidarResult r = waveform_result();
    r.num_returns = 2;
    expect_error<std::runtime_error>([&] { orvik::bindings::make_lidar_result_dict(r, 2, 2); },
                                     "LiDAR points buffer length mismatch");
    r = waveform_result();
    expect_error<std::runtime_error>([&] { orvik::bindings::make_lidar_result_dict(r, 3, 2); },
                                     "LiDAR waveform buffer length mismatch");
}

}  // namespace
