// Illumination and observer records of a scene: the sun emitter, the sensor,
// the three sky descriptions and the periodic repetition of the scene.
//
// The records are stored exactly as given; the kernels judge the values.
// SceneEmitter and SensorDescription are copied word for word into device
// launch parameters, so their layouts are fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/device/constants.h"
#include "core/device/scene_records.h"

namespace orvik {

// Returns the field of view in radians, computed in single precision as
// degrees x 3.1415927 / 180 (multiply, then divide).
inline float fov_degrees_to_radians(float degrees) { return degrees * kPiF / 180.0f; }

// Returns an all-zero description with the given fields; fov_degrees is
// stored in radians and the first min(16, cam_count) values of cam_xform fill
// the camera transform, the rest staying 0.
SensorDescription make_sensor_description(int32_t type, int32_t width, int32_t height, float ortho_width,
                                          float ortho_height, const float* cam_xform, size_t cam_count,
                                          float fov_degrees, int32_t projection_type);

// Refuses, with std::invalid_argument, a camera transform a caller gives
// set_sensor that can give no camera ray: a count other than 16 ("set_sensor:
// cam_xform must have 16 values ..."), or values that are not a finite,
// invertible affine matrix ("set_sensor: cam_xform must be a finite,
// invertible affine matrix ...").
void check_camera_transform(const float* cam_xform, size_t cam_count);

// What a sensor's image needs besides its camera settings: pixels, and a
// positive extent where its camera model reads one (orthographic: ortho_width
// and ortho_height; pushbroom: ortho_height, along the track). Other models
// leave the extent unread, so callers may pass 0 there.
bool sensor_image_size_positive(const SensorDescription& sensor);
bool sensor_extent_positive(const SensorDescription& sensor);
// Throws std::invalid_argument "sensor image size must be positive, got
// <width> x <height>" unless sensor_image_size_positive holds.
void require_sensor_image_size(const SensorDescription& sensor);

// Spectral offsets of the three skies, -1 when unset. The Hosek-Wilkie sky
// excludes the other two; the isotropic and directional skies may coexist.
struct SkySettings {
    int32_t isotropic_offset = -1;    // one radiance per band
    int32_t directional_offset = -1;  // 16 zenith x 32 azimuth values per band
    int32_t hosek_wilkie_offset = -1;  // nine coefficients and a radiance scale per band
    std::array<float, 3> hw_sun_direction{0, 0, 1};

    // True when any sky is set (SkyView::any, its device twin).
    bool any() const { return isotropic_offset >= 0 || directional_offset >= 0 || hosek_wilkie_offset >= 0; }

    void set_isotropic(int32_t offset) {
        isotropic_offset = offset;
        directional_offset = -1;
        hosek_wilkie_offset = -1;
    }
    void set_directional(int32_t offset) {
        directional_offset = offset;
        hosek_wilkie_offset = -1;
    }
    void set_hosek_wilkie(int32_t offset, float sun_x, float sun_y, float sun_z) {
        hw_sun_direction = {sun_x, sun_y, sun_z};
        hosek_wilkie_offset = offset;
        isotropic_offset = -1;
        directional_offset = -1;
    }
};

// The scene as the tile [0, scene_x_size] x [0, scene_y_size], re-entered on
// the opposite side at most num_repetitions times.
struct RepetitionSettings {
    int32_t num_repetitions = 0;
    float scene_x_size = 0;  // world units
    float scene_y_size = 0;  // world units

    // True when both extents are positive (a non-positive one switches the
    // repetition off).
    bool has_tile() const { return scene_x_size > 0 && scene_y_size > 0; }
};

}  // namespace orvik
