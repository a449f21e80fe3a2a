#include "backends/cpu/scene/embree_tracer.h"

#include "backends/cpu/scene/embree_ray.h"
#include "core/device/constants.h"

namespace orvik::embree {

namespace {

// Far end of a collecting traversal, units of |direction|.
constexpr float kBoundaryCollectionEnd = 1e30f;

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
        const int32_t instance =
            hit_instance_index(RTCHitN_instID(args->hit, args->N, i, 0), RTCHitN_geomID(args->hit, args->N, i));
        if (tracer.boundary_medium_of_instance(instance) >= 0) args->valid[i] = 0;
    }
}

// Query context of the collecting filter, Embree's context first.
struct CollectFilterContext {
    RTCRayQueryContext context;
    const EmbreeTracer* tracer;
    BoundaryCrossings* out;
    Vec3f direction;
};

// Records every medium-boundary crossing of the ray and rejects every hit,
// so that traversal visits every candidate.
void boundary_collect_filter(const RTCFilterFunctionNArguments* args) {
    const auto& context = *reinterpret_cast<const CollectFilterContext*>(args->context);
    const EmbreeTracer& tracer = *context.tracer;
    BoundaryCrossings& out = *context.out;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        args->valid[i] = 0;
        const int32_t instance =
            hit_instance_index(RTCHitN_instID(args->hit, args->N, i, 0), RTCHitN_geomID(args->hit, args->N, i));
        // A broken table entry counts as no boundary here: the filter has no
        // status word, and the walks that follow meet it and report it.
        const int32_t medium = tracer.boundary_medium_of_instance(instance);
        if (medium < 0) continue;
        const Vec3f ng{RTCHitN_Ng_x(args->hit, args->N, i), RTCHitN_Ng_y(args->hit, args->N, i),
                       RTCHitN_Ng_z(args->hit, args->N, i)};
        const Vec3f normal = transform_normal(tracer.instances[instance].transform, ng);
        const int8_t side = dot(normal, context.direction) > 0.0f ? 1 : -1;
        const float distance = RTCRayN_tfar(args->ray, args->N, i);
        uint32_t k = 0;
        while (k < out.count && out.instance[k] != instance) ++k;
        if (k < out.count) {
            // Embree visits candidates in no fixed order: keep the nearest.
            if (distance < out.distance[k]) {
                out.distance[k] = distance;
                out.side[k] = side;
            }
            continue;
        }
        if (out.count >= static_cast<uint32_t>(kBoundaryQueryCapacity)) {
            out.complete = false;
            continue;
        }
        out.instance[k] = instance;
        out.medium[k] = medium;
        out.distance[k] = distance;
        out.side[k] = side;
        ++out.count;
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

PreliminaryHit EmbreeTracer::closest_past_boundaries(Vec3f origin, Vec3f direction, float tmin, float tmax) const {
    PreliminaryHit hit;
    hit.t = tmax;
    if (scene == nullptr) return hit;
    const Vec3f start = origin - kRayStart * direction;

    RTCRayHit query = make_ray_hit(start, direction, tmin, tmax);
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
    return preliminary_hit(query, hit);
}

void EmbreeTracer::collect_boundary_crossings(Vec3f origin, Vec3f direction, float tmin, BoundaryCrossings& out) const {
    collect_boundary_crossings(origin, direction, tmin, kBoundaryCollectionEnd, out);
}

void EmbreeTracer::collect_boundary_crossings(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                              BoundaryCrossings& out) const {
    out.count = 0;
    out.complete = true;
    if (scene == nullptr) return;
    CollectFilterContext context{};
    rtcInitRayQueryContext(&context.context);
    context.tracer = this;
    context.out = &out;
    context.direction = direction;
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.flags = static_cast<RTCRayQueryFlags>(arguments.flags | RTC_RAY_QUERY_FLAG_INVOKE_ARGUMENT_FILTER);
    arguments.feature_mask = RTC_FEATURE_FLAG_ALL;
    arguments.context = &context.context;
    arguments.filter = &boundary_collect_filter;
    RTCRayHit query = make_ray_hit(origin, direction, tmin, tmax);
    rtcIntersect1(scene, &query, &arguments);
}

SceneHeights EmbreeTracer::heights() const {
    SceneHeights heights;
    if (scene == nullptr) return heights;
    RTCBounds bounds;
    rtcGetSceneBounds(scene, &bounds);
    if (bounds.lower_z <= bounds.upper_z) {
        heights.bottom = bounds.lower_z;
        heights.top = bounds.upper_z;
    }
    return heights;
}

EmbreeTracer embree_tracer(const SceneTables& tables, RTCScene top_level_scene) {
    return EmbreeTracer{top_level_scene,
                        tables.instances,
                        tables.instance_count,
                        tables.material_medium_ids,
                        tables.material_medium_id_count,
                        tables.medium_count};
}

MediumBoundaryBuildPlan plan_medium_boundary_build(std::span<const int32_t> mesh_material_ids,
                                                   std::span<const int32_t> material_medium_ids,
                                                   MediumTableView media) {
    MediumBoundaryBuildPlan plan;
    auto medium_of = [&](int32_t material) {
        if (material < 0 || static_cast<size_t>(material) >= material_medium_ids.size()) {
            return -1;
        }
        return material_medium_ids[material];
    };
    bool has_boundary = false;
    for (const int32_t material : mesh_material_ids) {
        const int32_t medium = medium_of(material);
        if (medium < 0 || medium >= media.count) continue;
        has_boundary = true;
        if (is_homogeneous_medium(media.records[medium])) plan.has_homogeneous_boundary = true;
    }
    // Every scene is robust: Embree's default triangle test may let a ray
    // through an edge or vertex that two triangles share, where the robust
    // one hits exactly one of them (a LiDAR pulse on a terrain's edges
    // returns, a closed boundary is crossed once).
    const auto robust_filtered =
        static_cast<RTCSceneFlags>(RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS);
    // Boundaries are collectable wherever there are any: the walks probe
    // every crossing for the boundaries that coincide with it.
    plan.has_boundary = has_boundary;
    plan.top_level_flags = has_boundary ? robust_filtered : RTC_SCENE_FLAG_ROBUST;
    for (const int32_t material : mesh_material_ids) {
        const bool boundary = medium_of(material) >= 0;
        plan.mesh_scene_flags.push_back(has_boundary ? robust_filtered : RTC_SCENE_FLAG_ROBUST);
        plan.enable_argument_filter.push_back(has_boundary && boundary ? 1 : 0);
    }
    return plan;
}

}  // namespace orvik::embree
