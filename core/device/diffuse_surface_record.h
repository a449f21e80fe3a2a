// A registered Lambertian or diffuse-transmitter surface resolved once for a
// run: its closure reads constant fields only, so its lobe depends on the
// band and the face seen and nothing else of a hit.
#pragma once

#include <cstdint>

#include "core/surface_model_id.h"

namespace orvik {

// Floats per face and band in the value table: the value (sr^-1, without the
// cosine) towards the face's own side, the value through to the other side
// (0 for a Lambertian), and the albedo.
inline constexpr std::int32_t kDiffuseSurfaceValueCount = 3;

// One per surface closure; the material that owns the closure resolved it.
struct DiffuseSurfaceRecord {
    std::uint32_t surface_model_id = kNoSurfaceModelId;  // kNoSurfaceModelId: not resolved, the general path
    std::int32_t values = -1;  // first of its [face][band][kDiffuseSurfaceValueCount] floats
    float lobe[2][3] = {};     // parameters of the lobe it samples from, per face (front, back)
    std::uint8_t lobe_valid[2] = {0, 0};  // the face samples a direction at all
};

}  // namespace orvik
