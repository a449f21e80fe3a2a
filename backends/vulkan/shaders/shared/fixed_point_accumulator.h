// A 64-bit unsigned fixed-point accumulator with 32 fractional bits, as the
// photon programs fill it and the host decodes it: worth integer +
// fraction x 2^-32. Read by C++ and GLSL alike (core/device/shared_record.h).
#ifndef ORVIK_SHADERS_SHARED_FIXED_POINT_ACCUMULATOR_H
#define ORVIK_SHADERS_SHARED_FIXED_POINT_ACCUMULATOR_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

struct FixedPointAccumulator {
    uint fraction;
    uint integer;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan
#endif

#endif
