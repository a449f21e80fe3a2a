// Closest-hit and occlusion queries of EmbreeSceneManager, and its flat
// per-primitive views. Every function here only reads the scene.
#include "backends/cpu/embree_ray.h"
#include "backends/cpu/embree_scene_manager.h"
#include "backends/cpu/parallel_for.h"
#include "core/device/constants.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik::embree {

namespace {

// Query context of the skip filter: Embree's context first, so that the
// filter can cast back to the whole record.
struct SkipFilterContext {
    RTCRayQueryContext context;
    const EmbreeSceneManager* scene;
};

void store(const Vec3f& v, float out[3]) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// Returns n unit length, or fallback when n is too short to have a direction.
Vec3f normalized_or(Vec3f n, Vec3f fallback) {
    const float length = std::sqrt(dot(n, n));
    return length > 1e-20f ? (1.0f / length) * n : fallback;
}

}  // namespace

void EmbreeSceneManager::medium_boundary_skip_filter(const RTCFilterFunctionNArguments* args) {
    const auto* context = reinterpret_cast<const SkipFilterContext*>(args->context);
    const EmbreeSceneManager& scene = *context->scene;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        // tfar is measured from the origin pulled back by kRayStart, so
        // kRayStepOff (twice that) is within kRayStart of the true origin on
        // either side.
        if (!(RTCRayN_tfar(args->ray, args->N, i) < kRayStepOff)) continue;
        const unsigned instance = RTCHitN_instID(args->hit, args->N, i, 0);
        if (instance < scene.instance_lookup_.size() &&
            scene.boundary_medium_of_material(scene.instance_lookup_[instance].material_id) >= 0) {
            args->valid[i] = 0;
        }
    }
}

ClosestHit EmbreeSceneManager::intersect_closest(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                                 bool skip_near_boundaries) const {
    if (top_scene_ == nullptr) return closest_miss(tmax);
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
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) return closest_miss(tmax);

    ClosestHit hit;
    hit.hit = 1;
    store(start + query.ray.tfar * direction, hit.position);
    hit.t = std::max(query.ray.tfar - pull_back, 0.0f);
    hit.primitive_id = static_cast<int32_t>(query.hit.primID);
    const unsigned instance = query.hit.instID[0];
    const bool known = instance < instance_lookup_.size();
    if (known) {
        const InstanceLookup& entry = instance_lookup_[instance];
        hit.material_id = entry.material_id;
        hit.instance_index = static_cast<int32_t>(instance);
        hit.global_primitive_id = entry.first_primitive + hit.primitive_id;
    }

    // Normals and texture coordinates need the instance and its mesh.
    const Vec3f up{0, 0, 1};
    Vec3f geometric = normalized_or({query.hit.Ng_x, query.hit.Ng_y, query.hit.Ng_z}, up);
    Vec3f shading = geometric;
    if (known) {
        const Transform3x4& m = geometry_.instances()[instance].transform;
        const SceneMesh& mesh = geometry_.meshes()[static_cast<size_t>(instance_lookup_[instance].mesh_id)];
        geometric = normalized_or(transform_normal(m.data(), {query.hit.Ng_x, query.hit.Ng_y, query.hit.Ng_z}), up);
        shading = geometric;
        const float u = query.hit.u;
        const float v = query.hit.v;
        const float w = 1.0f - u - v;
        if (query.hit.primID < mesh.indices.size()) {
            const Int3& tri = mesh.indices[query.hit.primID];
            const auto at = [&tri](int k) { return static_cast<size_t>(tri[static_cast<size_t>(k)]); };
            if (!mesh.normals.empty()) {
                const Vec3f blended = w * load_vec3(mesh.normals[at(0)].data()) + u * load_vec3(mesh.normals[at(1)].data()) +
                                     v * load_vec3(mesh.normals[at(2)].data());
                shading = normalized_or(transform_normal(m.data(), blended), geometric);
            }
            if (!mesh.texcoords.empty()) {
                const Float2& t0 = mesh.texcoords[at(0)];
                const Float2& t1 = mesh.texcoords[at(1)];
                const Float2& t2 = mesh.texcoords[at(2)];
                hit.has_uv = 1;
                hit.uv[0] = w * t0[0] + u * t1[0] + v * t2[0];
                hit.uv[1] = w * t0[1] + u * t1[1] + v * t2[1];
                // Gradients of u and v over the triangle plane from the Gram
                // matrix of the world edges; skipped when it is singular.
                const Vec3f p0 = load_vec3(transform_point(m, mesh.vertices[at(0)]).data());
                const Vec3f p1 = load_vec3(transform_point(m, mesh.vertices[at(1)]).data());
                const Vec3f p2 = load_vec3(transform_point(m, mesh.vertices[at(2)]).data());
                const Vec3f e1 = p2 - p0;
                const Vec3f e2 = p1 - p0;
                const float g11 = dot(e1, e1);
                const float g22 = dot(e2, e2);
                const float g12 = dot(e1, e2);
                const float det = g11 * g22 - g12 * g12;
                if (std::isfinite(det) && det > 1e-20f) {
                    for (int c = 0; c < 2; ++c) {
                        const float d1 = t2[c] - t0[c];
                        const float d2 = t1[c] - t0[c];
                        const Vec3f gradient =
                            (1.0f / det) * ((d1 * g22 - d2 * g12) * e1 + (d2 * g11 - d1 * g12) * e2);
                        store(gradient, c == 0 ? hit.du : hit.dv);
                    }
                }
            }
        }
    }
    if (dot(direction, geometric) > 0.0f) {
        hit.back_face = 1;
        geometric = -1.0f * geometric;
    }
    if (dot(shading, geometric) < 0.0f) shading = -1.0f * shading;
    store(geometric, hit.geometric_normal);
    store(shading, hit.shading_normal);
    return hit;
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
    const std::vector<int32_t> offsets = geometry_.instance_primitive_offsets();
    const size_t n_instances = geometry_.instance_count();
    // Each ray writes its own row, so the result does not depend on the
    // thread count. 1024 rays per chunk keeps the hand-out cheap.
    parallel_for(rays.size(), 1024, num_threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const QueryRay& ray = rays[i];
            ClosestHit hit =
                intersect_closest(load_vec3(ray.origin), load_vec3(ray.direction), ray.tmin, ray.tmax, false);
            if (hit.instance_index >= 0 && static_cast<size_t>(hit.instance_index) < n_instances) {
                hit.global_primitive_id = offsets[static_cast<size_t>(hit.instance_index)] + hit.primitive_id;
            }
            sink(i, hit);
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

WallDistance EmbreeSceneManager::repetitive_wall_distance(Vec3f origin, Vec3f direction) const {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    return orvik::repetitive_wall_distance(repetition_.scene_x_size, repetition_.scene_y_size, o, d);
}

std::vector<float> EmbreeSceneManager::get_primitive_areas() const {
    std::vector<float> areas;
    for (const WorldTriangle& t : collect_world_triangles()) areas.push_back(t.area);
    return areas;
}

std::vector<int32_t> EmbreeSceneManager::get_primitive_mat_ids() const {
    std::vector<int32_t> ids;
    for (const WorldTriangle& t : collect_world_triangles()) ids.push_back(t.material_id);
    return ids;
}

}  // namespace orvik::embree
