// An unsigned 128-bit fixed-point accumulator, as the photon programs fill
// it and the host decodes it: worth the words (least significant first) as
// one number times 2^-exponent, its band's tally exponent
// (core/device/fixed_point_tally.h). Read by C++ and GLSL alike
// (core/device/shared_record.h).
#ifndef ORVIK_SHADERS_SHARED_FIXED_POINT_ACCUMULATOR_H
#define ORVIK_SHADERS_SHARED_FIXED_POINT_ACCUMULATOR_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
#endif

struct FixedPointAccumulator {
    uint words[4];
};

#ifdef __cplusplus
}  // namespace orvik::vulkan
#endif

#endif
