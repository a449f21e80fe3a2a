/*
 * Carries a LiDAR call across the Python boundary both ways: flat pulse arrays and settings become
 * a request that borrows them, and a result becomes a dictionary. Both result overloads check the
 * buffers against the counts, work out the shapes and end in the same dictionary builder; one
 * copies the samples, the other gives the vectors away. The check has to come first, because the
 * copies and the adopted arrays rely on buffer and shape agreeing.
 */
#include "core/bindings/lidar_result_dict.h"

#include "core/bindings/adopted_array.h"
#include "core/bindings/array_extents.h"
#include "core/bindings/execution_dict.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace orvik::bindings {

LidarRequest make_lidar_request(const LidarFloatArray& pulse_origins, const LidarFloatArray& pulse_directions,
                                const LidarTimeArray& pulse_times, std::int32_t num_pulses, float beam_half_angle_rad,
                                std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                                float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                                float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                                bool direct_mode) {
    check_array_dimensions(pulse_origins, 1, "pulse_origins", "(3 * num_pulses,)");
    check_array_dimensions(pulse_directions, 1, "pulse_directions", "(3 * num_pulses,)");
    // A times array that is not flat matches no count.
    const std::size_t times_size =
        pulse_times.ndim() == 1 ? static_cast<std::size_t>(pulse_times.size()) : static_cast<std::size_t>(-1);
    // Sizes are compared before any pointer is taken; with num_pulses = 10, origins and directions
    // hold 30 values each.
    check_lidar_pulse_arrays(static_cast<std::size_t>(pulse_origins.size()),
                             static_cast<std::size_t>(pulse_directions.size()), times_size, num_pulses);
    // Initialised by position, so the order must follow the fields of LidarRequest; two
    // neighbouring floats swapped by mistake would still compile. The three pointers are good only
    // while the caller's arrays live.
    return LidarRequest{pulse_origins.data(),
                        pulse_directions.data(),
                        pulse_times.data(),
                        num_pulses,
                        beam_half_angle_rad,
                        beam_samples_per_dim,
                        pulse_energy,
                        sensor_area,
                        range_resolution,
                        min_range,
                        max_range,
                        num_wavelengths,
                        pulse_fwhm_ns,
                        peak_threshold,
                        max_returns_per_pulse,
                        direct_mode,
                        0};
}

py::dict make_lidar_timeline_summary(const TransientTimelineSummary& summary) {
    py::dict d;
    d["num_returns"] = py::int_(summary.num_returns);
    d["min_emission_seconds"] = summary.min_emission_seconds;
    d["max_emission_seconds"] = summary.max_emission_seconds;
    d["min_arrival_seconds"] = summary.min_arrival_seconds;
    d["max_arrival_seconds"] = summary.max_arrival_seconds;
    // Kept as a Python int, since a float holds integers exactly only up to 2^53 and would lose
    // low bits of a 64-bit value.
    d["identity_xor"] = py::int_(summary.identity_xor);
    return d;
}

namespace {

// Checks the result's buffers against its counts; returns whether it has a waveform.
bool check_lidar_result(const LidarResult& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    // Negative counts are refused before the cast to std::size_t below, which would turn -1 into a
    // huge count.
    if (result.num_bins < 0 || result.num_returns < 0 || num_pulses < 0 || num_wavelengths < 0) {
        throw std::runtime_error("LiDAR result has a negative dimension");
    }
    // A run without a waveform (direct mode) returns an empty one rather than
    // an array of undefined values.
    const bool has_waveform = !result.waveform.empty();
    if (has_waveform && result.waveform.size() != lidar_waveform_size(num_pulses, result.num_bins, num_wavelengths)) {
        throw std::runtime_error("LiDAR waveform buffer length mismatch");
    }
    // At eight columns a return, 5 returns need exactly 40 floats, and no returns need an empty
    // vector.
    const std::size_t point_count = static_cast<std::size_t>(result.num_returns) * kLidarReturnColumns;
    if (result.points.size() != point_count) throw std::runtime_error("LiDAR points buffer length mismatch");
    return has_waveform;
}

std::vector<py::ssize_t> waveform_shape(const LidarResult& result, bool has_waveform, std::int32_t num_pulses,
                                        std::int32_t num_wavelengths) {
    // Only the pulse extent drops to zero without a waveform: 4 pulses, 200 bins and 3 wavelengths
    // give (0, 200, 3), which has no elements but still shows the other two extents.
    return {static_cast<py::ssize_t>(has_waveform ? num_pulses : 0), static_cast<py::ssize_t>(result.num_bins),
            static_cast<py::ssize_t>(num_wavelengths)};
}

std::vector<py::ssize_t> points_shape(const LidarResult& result) {
    return {static_cast<py::ssize_t>(result.num_returns), static_cast<py::ssize_t>(kLidarReturnColumns)};
}

// Returns an array of `shape` over the values of `values`, which it keeps
// alive; a fresh array when there are none.
py::array_t<float> adopt(LidarFloats&& values, const std::vector<py::ssize_t>& shape) {
    return adopt_values(std::move(values), shape, &delete_lidar_floats);
}

// Reads only the counts, the timeline and the execution record from the result, so it also works
// after the waveform and points have been moved out.
py::dict lidar_dict(const LidarResult& result, py::array_t<float> waveform, py::array_t<float> points) {
    py::dict d;
    d["waveform"] = waveform;
    d["points"] = points;
    d["num_bins"] = py::int_(result.num_bins);
    d["num_returns"] = py::int_(result.num_returns);
    d["_transient_timeline"] = make_lidar_timeline_summary(result.timeline);
    d["_execution"] = make_execution_dict(result.execution);
    return d;
}

}  // namespace

py::dict make_lidar_result_dict(const LidarResult& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    const bool has_waveform = check_lidar_result(result, num_pulses, num_wavelengths);
    py::array_t<float> waveform(waveform_shape(result, has_waveform, num_pulses, num_wavelengths));
    // A new array starts with undefined values, so the copy has to fill it whole; without a
    // waveform its shape has no elements and there is nothing to fill.
    if (has_waveform) {
        std::memcpy(waveform.mutable_data(), result.waveform.data(), result.waveform.size() * sizeof(float));
    }
    py::array_t<float> points(points_shape(result));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!result.points.empty()) {
        std::memcpy(points.mutable_data(), result.points.data(), result.points.size() * sizeof(float));
    }
    return lidar_dict(result, waveform, points);
}

py::dict make_lidar_result_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths) {
    // Has to run before the moves, as it reads the sizes of both vectors that are given up below.
    const bool has_waveform = check_lidar_result(result, num_pulses, num_wavelengths);
    const std::vector<py::ssize_t> shape = waveform_shape(result, has_waveform, num_pulses, num_wavelengths);
    py::array_t<float> waveform = adopt(std::move(result.waveform), shape);
    // points_shape reads num_returns and not the vector, so it does not matter which of the two
    // arguments is evaluated first.
    py::array_t<float> points = adopt(std::move(result.points), points_shape(result));
    return lidar_dict(result, waveform, points);
}

}  // namespace orvik::bindings
