#include "backends/cpu/scene/sky_transmittance.h"

#include <cmath>

#include "core/shading/free_path.h"
#include "core/shading/light_walk.h"

namespace orvik::embree {
namespace {

// The transmittance of the walk at the media's majorants, given up below
// the cutoff; an opaque surface lets nothing through.
struct TransmittancePolicy {
    const MediumBoundaryScene& scene;
    float transmittance = 1.0f;

    float extinction(const RegionStack& regions, Vec3f direction) const {
        return region_stack_extinction(regions.region_ids, regions.depth, scene.media, direction);
    }

    bool add_segment(const RegionStack&, Vec3f, float length, float extinction) {
        transmittance *= std::exp(-length * extinction);
        if (transmittance < kSkyTransmittanceCutoff) transmittance = 0.0f;
        return transmittance > 0.0f;
    }

    bool pass_opaque(const WalkHit&) {
        transmittance = 0.0f;
        return false;
    }
};

}  // namespace

float sky_transmittance(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction, uint32_t& status) {
    if (scene.scene == nullptr) return 0.0f;
    const BoundaryWalkTracer tracer = boundary_walk_tracer(scene, false);
    RegionStack regions = tracer.regions_at(origin, direction, 0.0f, status);
    TransmittancePolicy policy{scene};
    const LightWalkEnd end = walk_to_light(tracer, policy, origin, direction, regions, status);
    return end == LightWalkEnd::escaped || end == LightWalkEnd::stopped ? policy.transmittance : 0.0f;
}

}  // namespace orvik::embree
