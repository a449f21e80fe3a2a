#include "core/scene/settings.h"

#include <algorithm>

namespace orvik {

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
    const size_t n = cam_xform == nullptr ? 0 : std::min<size_t>(cam_count, 16);
    for (size_t k = 0; k < n; ++k) sensor.cam_xform[k] = cam_xform[k];
    return sensor;
}

}  // namespace orvik
