// The per-path records of the optical launches' "hits" and "rngs" buffers:
// the closest-hit record every backend fills (the radiance programs write it
// where the trace's payload points) and the random-number state.
#pragma once

#include <cstddef>

#include "core/ray_query.h"

namespace orvik::optix {

using PathHit = ClosestHit;
inline constexpr size_t kPathHitBytes = 112;
inline constexpr size_t kPathRngBytes = 16;
static_assert(sizeof(PathHit) == kPathHitBytes, "the hits buffer holds 112 bytes per path");

}  // namespace orvik::optix
