// Host side of the microwave launches: the checks made before any device
// work and the device record of one material (its table fields empty).
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/programs/microwave_launch.h"
#include "core/microwave_request.h"

namespace orvik::optix {

// Throws std::invalid_argument for frequency <= 0 (or NaN) or above 1e20
// Hz, spp or max_depth below 1, n_channels outside {1, 2, 4} (passive) or
// {1, 4} (active), the atmosphere (orvik::check_microwave_atmosphere), a
// non-finite parameter or table value, and a map entry outside [-1,
// materials), naming the entry.
void check_microwave_request(const MicrowaveRequest& request, bool active);

programs::MicrowaveDeviceMaterial microwave_device_material(const MwMaterial& material);

// The random states of N pixels, 16 bytes each.
std::vector<Pcg32> microwave_pixel_streams(std::int32_t pixels);

}  // namespace orvik::optix
