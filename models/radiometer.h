// The irradiance receiver contract of the radiometer sensor model.
#pragma once

namespace orvik::sensor {

// Returns the version of the irradiance receiver contract that this build's
// kernels honour (1).
inline constexpr int irradiance_receiver_contract() { return 1; }

}  // namespace orvik::sensor
