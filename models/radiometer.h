// The irradiance receiver contract of the radiometer sensor model.
#pragma once

namespace pybind11 {
class module_;
}

namespace orvik::sensor {

// Returns the version of the irradiance receiver contract that this build's
// kernels honour (1).
inline constexpr int irradiance_receiver_contract() { return 1; }

// Adds _irradiance_receiver_contract to m (model "sensor.radiometer").
void bind_radiometer(pybind11::module_& m);

}  // namespace orvik::sensor
