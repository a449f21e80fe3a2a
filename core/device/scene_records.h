// The emitter and sensor records of a scene, copied word for word into the
// device launch parameters: fixed layouts that host code and device programs
// both compile.
#pragma once

#include <cstdint>

namespace orvik {

// 20 four-byte words. Every spectral quantity is an offset into the scene's
// spectral parameter table.
struct SceneEmitter {
    std::int32_t type = 0;
    float direction[3] = {0, 0, 0};  // unit vector towards the sun
    std::int32_t reserved0[3] = {0, 0, 0};
    std::int32_t spectral_offset = 0;      // per-band sun irradiance
    std::int32_t reserved1[12] = {};
};
static_assert(sizeof(SceneEmitter) == 20 * 4, "SceneEmitter is 20 words");

// Camera models of SensorDescription::type; other values give no camera rays.
enum SensorType : std::int32_t {
    sensor_orthographic = 0,
    sensor_perspective = 1,
    sensor_pushbroom = 3,
    sensor_fisheye = 4,
    sensor_radiometer_cone = 6,
};

// 34 four-byte words.
struct SensorDescription {
    std::int32_t type = 0;
    std::int32_t width = 0;   // pixels
    std::int32_t height = 0;  // pixels
    float cam_xform[16] = {};  // camera-to-world, row-major 4x4
    float fov = 0;             // radians
    std::int32_t reserved0[3] = {0, 0, 0};
    float ortho_width = 0;   // world units
    float ortho_height = 0;  // world units; also the pushbroom along-track extent
    std::int32_t reserved1[7] = {};
    std::int32_t projection_type = 0;  // fisheye: 0 equisolid, 1 equidistant, 2 orthographic, else stereographic
    std::int32_t reserved2 = 0;
};
static_assert(sizeof(SensorDescription) == 34 * 4, "SensorDescription is 34 words");

}  // namespace orvik
