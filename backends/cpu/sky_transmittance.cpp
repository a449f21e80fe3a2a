#include "backends/cpu/sky_transmittance.h"

#include "backends/cpu/embree_ray.h"

#include <embree4/rtcore.h>

#include <cmath>
#include <limits>

#include "backends/cpu/shading/free_path.h"
#include "backends/cpu/shading/repetition.h"
#include "core/device/constants.h"

namespace orvik::embree {
namespace {

struct SkyHit {
    bool hit = false;
    float t = 0.0f;
    int32_t instance = -1;
};

// Closest hit of the top-level scene between tmin and tmax (no filter: every
// surface counts, medium boundaries included).
SkyHit closest_surface(const MediumBoundaryScene& scene, Vec3f origin, Vec3f direction, float tmin, float tmax) {
    RTCRayHit rh = make_ray_hit(origin, direction, tmin, tmax);
    rtcIntersect1(scene.scene, &rh, nullptr);
    SkyHit hit;
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return hit;
    hit.hit = true;
    hit.t = rh.ray.tfar;
    hit.instance = rh.hit.instID[0] == RTC_INVALID_GEOMETRY_ID ? -1 : static_cast<int32_t>(rh.hit.instID[0]);
    return hit;
}

}  // namespace

float sky_transmittance(const MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction) {
    if (scene.scene == nullptr) return 0.0f;
    const bool has_media = scene.media.count > 0;
    RegionStack regions;
    if (has_media) regions = query_active_regions(scene, origin, direction, 0.0f);
    float transmittance = 1.0f;
    int32_t wraps = 0;
    for (int step = 0; step < kSkyTransmittanceSteps; ++step) {
        // What lies ahead: a surface, a boundary or a tile wall.
        const SkyHit hit = closest_surface(scene, origin, direction, kRayStart, 1e30f);
        const WallDistance wall = tile_wall_ahead(origin, direction, scene.scene_x_size, scene.scene_y_size);
        const int32_t medium = hit.hit ? boundary_medium_of_instance(scene, hit.instance) : -1;
        // A wall ahead of the hit (or a boundary lying on the wall) wraps first.
        const bool wall_taken = wraps < scene.num_repetitions && wall.axis != -1 &&
                                (!hit.hit || hit.t > wall.distance || (medium >= 0 && wall.distance <= hit.t + 5e-4f));
        const float hit_distance = hit.hit ? hit.t : kNoWallDistance;
        const float segment = wall_taken ? std::fmin(hit_distance, wall.distance) : hit_distance;
        // Attenuation along the segment; an endless segment inside a
        // medium is left to the cutoff of step 4 only when it is finite.
        if (regions.depth > 0 && segment < 1e8f) {
            const float extinction = region_stack_extinction(regions.region_ids, regions.depth, scene.media, direction);
            transmittance *= std::exp(-segment * extinction);
        }
        // Nothing useful gets through.
        if (transmittance < kSkyTransmittanceCutoff) return 0.0f;
        // Move on.
        if (wall_taken) {
            origin = origin + direction * wall.distance;
            origin = wrap_into_tile(origin, direction, wall.axis, scene.scene_x_size, scene.scene_y_size);
            origin = origin + direction * kRayStepOff;
            if (has_media) regions = query_active_regions(scene, origin, direction, 0.0f);
            ++wraps;
            continue;
        }
        if (!hit.hit) return transmittance;
        if (medium < 0) return 0.0f;
        if (!apply_crossing(regions, medium, hit.instance)) return 0.0f;
        origin = origin + direction * (hit.t + kRayStepOff);
    }
    return 0.0f;
}

}  // namespace orvik::embree
