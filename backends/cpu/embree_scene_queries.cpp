// Closest-hit and occlusion queries of EmbreeSceneManager. Every function
// here only reads the scene.
#include "backends/cpu/embree_ray.h"
#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/parallel_for.h"
#include "core/device/constants.h"

#include <stdexcept>

namespace orvik::embree {

namespace {

// Query context of the skip filter: Embree's context first, so that the
// filter can cast back to the whole record.
struct SkipFilterContext {
    RTCRayQueryContext context;
    const EmbreeSceneManager* scene;
};

}  // namespace

void EmbreeSceneManager::medium_boundary_skip_filter(const RTCFilterFunctionNArguments* args) {
    const auto* context = reinterpret_cast<const SkipFilterContext*>(args->context);
    const EmbreeSceneManager& scene = *context->scene;
    const HitTables& tables = scene.hit_tables_;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        // tfar is measured from the origin pulled back by kRayStart, so
        // kRayStepOff (twice that) is within kRayStart of the true origin on
        // either side.
        if (!(RTCRayN_tfar(args->ray, args->N, i) < kRayStepOff)) continue;
        const unsigned instance = RTCHitN_instID(args->hit, args->N, i, 0);
        if (instance < static_cast<unsigned>(tables.instance_count) &&
            scene.media().boundary_medium_of_material(tables.instances[instance].material_id) >= 0) {
            args->valid[i] = 0;
        }
    }
}

PreliminaryHit EmbreeSceneManager::intersect_preliminary(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                                         bool skip_near_boundaries) const {
    PreliminaryHit hit;
    hit.t = tmax;
    if (top_scene_ == nullptr) return hit;
    const float pull_back = skip_near_boundaries ? kRayStart : 0.0f;
    const Vec3f start = origin - pull_back * direction;

    RTCRayHit query = make_ray_hit(start, direction, tmin, tmax);
    if (skip_near_boundaries) {
        SkipFilterContext context{};
        rtcInitRayQueryContext(&context.context);
        context.scene = this;
        RTCIntersectArguments arguments;
        rtcInitIntersectArguments(&arguments);
        arguments.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
        arguments.feature_mask = RTC_FEATURE_FLAG_ALL;
        arguments.filter = &EmbreeSceneManager::medium_boundary_skip_filter;
        arguments.context = &context.context;
        rtcIntersect1(top_scene_, &query, &arguments);
    } else {
        rtcIntersect1(top_scene_, &query);
    }
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) return hit;
    hit.t = query.ray.tfar;
    hit.primitive = static_cast<int32_t>(query.hit.primID);
    hit.instance = static_cast<int32_t>(query.hit.instID[0]);
    hit.u = query.hit.u;
    hit.v = query.hit.v;
    hit.ng[0] = query.hit.Ng_x;
    hit.ng[1] = query.hit.Ng_y;
    hit.ng[2] = query.hit.Ng_z;
    return hit;
}

ClosestHit EmbreeSceneManager::intersect_closest(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                                 bool skip_near_boundaries) const {
    const PreliminaryHit hit = intersect_preliminary(origin, direction, tmin, tmax, skip_near_boundaries);
    if (hit.primitive < 0) return closest_miss(tmax);
    const float pull_back = skip_near_boundaries ? kRayStart : 0.0f;
    return expand_hit(hit_tables_, hit, origin - pull_back * direction, direction, pull_back);
}

bool EmbreeSceneManager::occluded(Vec3f origin, Vec3f direction, float distance) const {
    if (top_scene_ == nullptr) return false;
    RTCRay ray = make_ray_hit(origin, direction, kRayStart, distance).ray;
    rtcOccluded1(top_scene_, &ray);
    return ray.tfar < 0.0f;
}

template <class Sink>
void EmbreeSceneManager::for_each_closest_hit(const std::vector<QueryRay>& rays, unsigned num_threads,
                                              const Sink& sink) const {
    require_built();
    const QueryPin pin(*this);
    // Each ray writes its own row, so the result does not depend on the
    // thread count. 1024 rays per chunk keeps the hand-out cheap.
    parallel_for(rays.size(), 1024, num_threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const QueryRay& ray = rays[i];
            sink(i, intersect_closest(load_vec3(ray.origin), load_vec3(ray.direction), ray.tmin, ray.tmax, false));
        }
    });
}

std::vector<ClosestHit> EmbreeSceneManager::trace_closest(const std::vector<QueryRay>& rays,
                                                          unsigned num_threads) const {
    require_built();
    std::vector<ClosestHit> hits(rays.size());
    for_each_closest_hit(rays, num_threads, [&hits](size_t i, const ClosestHit& hit) { hits[i] = hit; });
    return hits;
}

void EmbreeSceneManager::trace_closest(const std::vector<QueryRay>& rays, const ClosestHitColumns& out,
                                       unsigned num_threads) const {
    // Rows are first written here, on the workers, which also spreads the
    // cost of faulting in fresh output memory over the threads.
    for_each_closest_hit(rays, num_threads, [&out](size_t i, const ClosestHit& hit) { out.store(i, hit); });
}

}  // namespace orvik::embree
