// The active-sensor methods of VulkanSceneManager: run_microwave_wavefront and
// simulate_lidar.
#pragma once

#include <pybind11/pybind11.h>

namespace orvik::vulkan {

// Adds run_microwave_wavefront(active_mode, max_depth, air_temperature,
// atmosphere_tau, soil_count, vegetation_count, trunk_count,
// response_table_size, origins, directions, material_map, the soil, class,
// trunk and scattering tables, lut_info, ...) -> float32 (N, 4), and
// simulate_lidar(pulse_origins, pulse_directions, pulse_times, num_pulses,
// ... , direct_mode) -> the LiDAR result dict.
void bind_active_sensor_methods(pybind11::module_& m);

}  // namespace orvik::vulkan
