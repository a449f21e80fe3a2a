// A sensor record with SensorDescription's fields, for the camera tests.
#pragma once

#include <cstdint>

namespace orvik::test {

struct TestSensor {
    int32_t type = 0;
    int32_t width = 1;
    int32_t height = 1;
    float cam_xform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float fov = 0.0f;  // radians
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    int32_t projection_type = 0;
};

// Returns a sensor of the given type and size at `eye` with the identity
// rotation (looking down world -z).
inline TestSensor make_test_sensor(int32_t type, int32_t width, int32_t height, float fov_rad, float ortho_width = 0.0f,
                                   float ortho_height = 0.0f, float eye_x = 0.0f, float eye_y = 0.0f,
                                   float eye_z = 0.0f) {
    TestSensor s;
    s.type = type;
    s.width = width;
    s.height = height;
    s.fov = fov_rad;
    s.ortho_width = ortho_width;
    s.ortho_height = ortho_height;
    s.cam_xform[3] = eye_x;
    s.cam_xform[7] = eye_y;
    s.cam_xform[11] = eye_z;
    return s;
}

}  // namespace orvik::test
