/*
 * Fills a sensor record from plain values and holds the tests that judge such a record or its
 * camera matrix. Building and checking are separate: make_sensor_description accepts anything, so
 * a caller that wants bad input refused must call the checks itself. The two sensor_..._positive
 * functions only report, while the require and check functions throw std::invalid_argument.
 */
#include "core/scene/settings.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// The camera maps its axes through the upper 3 x 3 block and normalises the
// result in single precision: a singular block, or columns whose squares
// leave the float range, give no ray, and a last row other than 0, 0, 0, 1
// is no camera-to-world matrix.
bool invertible_affine(const float* m) {
    // The translation entries m[3], m[7] and m[11] enter no later test, so NaN or infinity there
    // is stopped only here.
    if (!std::all_of(m, m + 16, [](float v) { return std::isfinite(v); })) return false;
    if (m[12] != 0.0f || m[13] != 0.0f || m[14] != 0.0f || m[15] != 1.0f) return false;
    // Doubles keep the determinant from overflowing: three columns of length 1e18 give products
    // near 1e54, beyond the float range.
    const auto at = [m](int row, int column) { return static_cast<double>(m[4 * row + column]); };
    double column_norms = 1.0;
    for (int c = 0; c < 3; ++c) {
        const double norm = std::sqrt(at(0, c) * at(0, c) + at(1, c) * at(1, c) + at(2, c) * at(2, c));
        // Also refuses a zero column, so column_norms stays positive for the test below.
        if (!(norm >= 1e-18 && norm <= 1e18)) return false;
        column_norms *= norm;
    }
    const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                       at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                       at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    // Relative to the column lengths, so uniform scale does not matter: a diagonal of 0.001 gives
    // 1e-9 against a limit of 1e-15 and passes.
    return std::fabs(det) >= 1e-6 * column_norms;
}

}  // namespace

SensorDescription make_sensor_description(int32_t type, int32_t width, int32_t height, float ortho_width,
                                          float ortho_height, const float* cam_xform, size_t cam_count,
                                          float fov_degrees, int32_t projection_type) {
    SensorDescription sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    sensor.ortho_width = ortho_width;
    sensor.ortho_height = ortho_height;
    sensor.projection_type = projection_type;
    sensor.fov = fov_degrees_to_radians(fov_degrees);
    // A null pointer counts as no values. Twelve values leave the last row all 0, which
    // check_camera_transform would refuse.
    const size_t n = cam_xform == nullptr ? 0 : std::min<size_t>(cam_count, 16);
    for (size_t k = 0; k < n; ++k) sensor.cam_xform[k] = cam_xform[k];
    return sensor;
}

bool sensor_image_size_positive(const SensorDescription& sensor) { return sensor.width > 0 && sensor.height > 0; }

void require_sensor_image_size(const SensorDescription& sensor) {
    if (!sensor_image_size_positive(sensor)) {
        throw std::invalid_argument("sensor image size must be positive, got " + std::to_string(sensor.width) + " x " +
                                    std::to_string(sensor.height));
    }
}

// A NaN extent fails the comparisons and counts as not positive.
bool sensor_extent_positive(const SensorDescription& sensor) {
    switch (sensor.type) {
        case sensor_orthographic: return sensor.ortho_width > 0.0f && sensor.ortho_height > 0.0f;
        case sensor_pushbroom: return sensor.ortho_height > 0.0f;
        default: return true;
    }
}

void check_camera_transform(const float* cam_xform, size_t cam_count) {
    // Values past the sixteenth would be dropped and missing ones read as 0.
    if (cam_xform == nullptr || cam_count != 16) {
        throw std::invalid_argument(
            "set_sensor: cam_xform must have 16 values (a row-major 4 x 4 camera-to-world matrix), not " +
            std::to_string(cam_xform == nullptr ? 0 : cam_count));
    }
    // Must follow the count test, since sixteen values are read through the pointer.
    if (!invertible_affine(cam_xform)) {
        throw std::invalid_argument(
            "set_sensor: cam_xform must be a finite, invertible affine matrix (last row 0, 0, 0, 1)");
    }
}

}  // namespace orvik
