#include "backends/cpu/embree_tracer.h"

#include "backends/cpu/embree_ray.h"
#include "core/device/constants.h"

namespace orvik::embree {

namespace {

// Query context of the skip filter: Embree's context first, so that the
// filter can cast back to the whole record.
struct SkipFilterContext {
    RTCRayQueryContext context;
    const EmbreeTracer* tracer;
};

// Rejects medium-boundary hits within kRayStart of the true origin, so that
// a query started on a boundary does not return that boundary again.
void medium_boundary_skip_filter(const RTCFilterFunctionNArguments* args) {
    const EmbreeTracer& tracer = *reinterpret_cast<const SkipFilterContext*>(args->context)->tracer;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        // tfar is measured from the origin pulled back by kRayStart, so
        // kRayStepOff (twice that) is within kRayStart of the true origin on
        // either side.
        if (!(RTCRayN_tfar(args->ray, args->N, i) < kRayStepOff)) continue;
        const auto instance = static_cast<int32_t>(RTCHitN_instID(args->hit, args->N, i, 0));
        if (tracer.boundary_medium_of_instance(instance) >= 0) args->valid[i] = 0;
    }
}

}  // namespace

int32_t EmbreeTracer::boundary_medium_of_instance(int32_t instance) const {
    if (instance < 0 || instance >= instance_count) return -1;
    return boundary_medium_of_material(instances[instance].material_id);
}

int32_t EmbreeTracer::boundary_medium_of_material(int32_t material) const {
    if (material < 0 || material >= material_medium_id_count) return -1;
    const int32_t medium = material_medium_ids[material];
    return medium >= 0 && medium < medium_count ? medium : -1;
}

PreliminaryHit EmbreeTracer::closest(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                     bool skip_near_boundaries) const {
    PreliminaryHit hit;
    hit.t = tmax;
    if (scene == nullptr) return hit;
    const float pull_back = skip_near_boundaries ? kRayStart : 0.0f;
    const Vec3f start = origin - pull_back * direction;

    RTCRayHit query = make_ray_hit(start, direction, tmin, tmax);
    if (skip_near_boundaries) {
        SkipFilterContext context{};
        rtcInitRayQueryContext(&context.context);
        context.tracer = this;
        RTCIntersectArguments arguments;
        rtcInitIntersectArguments(&arguments);
        arguments.flags = RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER;
        arguments.feature_mask = RTC_FEATURE_FLAG_ALL;
        arguments.filter = &medium_boundary_skip_filter;
        arguments.context = &context.context;
        rtcIntersect1(scene, &query, &arguments);
    } else {
        rtcIntersect1(scene, &query);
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

bool EmbreeTracer::occluded(Vec3f origin, Vec3f direction, float distance) const {
    if (scene == nullptr) return false;
    RTCRay ray = make_ray_hit(origin, direction, kRayStart, distance).ray;
    rtcOccluded1(scene, &ray);
    return ray.tfar < 0.0f;
}

EmbreeTracer embree_tracer(const SceneTables& tables, RTCScene top_level_scene) {
    return EmbreeTracer{top_level_scene,
                        tables.instances,
                        tables.instance_count,
                        tables.material_medium_ids,
                        tables.material_medium_id_count,
                        tables.medium_count};
}

}  // namespace orvik::embree
