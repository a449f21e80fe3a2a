// Closest-hit and occlusion queries of EmbreeSceneManager. Every function
// here only reads the scene.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "core/runtime/parallel_for.h"
#include "core/shading/scene_trace.h"
#include "core/device/constants.h"

#include <stdexcept>

namespace orvik::embree {

EmbreeTracer EmbreeSceneManager::tracer() const {
    const std::vector<int32_t>& material_medium_ids = media().material_medium_ids();
    return EmbreeTracer{top_scene_,
                        hit_tables_.instances,
                        hit_tables_.instance_count,
                        material_medium_ids.data(),
                        static_cast<int32_t>(material_medium_ids.size()),
                        media().size()};
}

PreliminaryHit EmbreeSceneManager::intersect_preliminary(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                                         bool skip_near_boundaries) const {
    return tracer().closest(origin, direction, tmin, tmax, skip_near_boundaries);
}

ClosestHit EmbreeSceneManager::intersect_closest(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                                 bool skip_near_boundaries) const {
    return trace_closest_hit(hit_tables_, tracer(), origin, direction, tmin, tmax, skip_near_boundaries);
}

bool EmbreeSceneManager::occluded(Vec3f origin, Vec3f direction, float distance) const {
    return tracer().occluded(origin, direction, distance);
}

template <class Sink>
void EmbreeSceneManager::for_each_closest_hit(const std::vector<QueryRay>& rays, unsigned num_threads,
                                              const Sink& sink) const {
    require_built();
    const QueryPin pin(*this);
    const EmbreeTracer tracer = this->tracer();
    // Each ray writes its own row, so the result does not depend on the
    // thread count. 1024 rays per chunk keeps the hand-out cheap.
    parallel_for(rays.size(), 1024, num_threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const QueryRay& ray = rays[i];
            sink(i, trace_closest_hit(hit_tables_, tracer, load_vec3(ray.origin), load_vec3(ray.direction), ray.tmin,
                                      ray.tmax, false));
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
