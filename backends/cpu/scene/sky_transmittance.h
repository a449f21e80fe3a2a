// Transmittance from a point to the sky through the participating media of
// an Embree scene, following the ray across medium boundaries and the walls
// of the repetitive tile.
#pragma once

#include "backends/cpu/scene/medium_regions.h"
#include "core/device/vec3.h"
#include "core/shading/light_walk.h"

namespace orvik::embree {

// Returns the fraction of sky light arriving at `origin` from the unit
// direction `direction` (towards the sky): exp(-optical depth) of the media
// on the way (homogeneous media at their majorant), or 0 when an opaque
// surface is met, the transmittance falls below 1e-6 or the ray would stay in
// a medium forever. `origin` is advanced in place to where the walk stopped.
// The region query's failures (scenes with a homogeneous medium), a crossing
// past 8 regions and 128 steps that do not reach the sky are set in status,
// and the result is then 0.
float sky_transmittance(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction, uint32_t& status);

}  // namespace orvik::embree
