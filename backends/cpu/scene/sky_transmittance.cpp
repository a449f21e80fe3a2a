/*
 * Runs the shared light walk with a policy that gathers transmittance, then reduces the way the
 * walk ended to one fraction.
 */
#include "backends/cpu/scene/sky_transmittance.h"

#include <cmath>

#include "core/shading/free_path.h"
#include "core/shading/light_walk.h"

namespace orvik::embree {

float sky_transmittance(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction, uint32_t& status) {
    // Without a top-level scene the result is 0, and origin and status stay untouched.
    if (scene.scene == nullptr) return 0.0f;
    const BoundaryWalkTracer tracer = boundary_walk_tracer(scene, false);
    RegionStack regions = tracer.regions_at(origin, direction, 0.0f, status);
    SkyTransmittancePolicy policy{scene.media};
    const LightWalkEnd end = walk_to_light(tracer, policy, origin, direction, regions, status);
    return end == LightWalkEnd::escaped || end == LightWalkEnd::stopped ? policy.transmittance : 0.0f;
}

}  // namespace orvik::embree
