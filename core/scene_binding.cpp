/*
 * Copies a sensor record into a new Python dict, with fov passed on as stored and the camera
 * matrix as a separate flat array of 16 floats, so edits in Python leave the sensor unchanged.
 */
#include "core/scene_binding.h"

namespace py = pybind11;

namespace orvik::bindings {

py::dict sensor_config_dict(const SensorDescription& sensor) {
    py::dict out;
    out["type"] = sensor.type;
    out["width"] = sensor.width;
    out["height"] = sensor.height;
    out["ortho_width"] = sensor.ortho_width;
    out["ortho_height"] = sensor.ortho_height;
    out["fov"] = sensor.fov;
    out["projection_type"] = sensor.projection_type;
    py::array_t<float> camera(16);
    std::copy(std::begin(sensor.cam_xform), std::end(sensor.cam_xform), camera.mutable_data());
    out["camera_to_world"] = camera;
    return out;
}

}  // namespace orvik::bindings
