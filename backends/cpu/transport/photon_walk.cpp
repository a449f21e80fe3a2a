#include "backends/cpu/transport/photon_walk.h"

#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/scene_trace.h"
#include "core/shading/field_surface.h"
#include "core/shading/shading_context.h"
#include "core/shading/surface_scatter.h"
#include "core/device/ray_offset.h"
#include "core/surface_model_id.h"

#include <algorithm>
#include <cmath>

namespace orvik::embree {

bool wrap_photon_at_tile_wall(const SceneTables& tables, PhotonState& p) {
    if (!p.repetitive) return false;
    const float tile_x = tables.repetition.scene_x_size;
    const float tile_y = tables.repetition.scene_y_size;
    const WallDistance wall =
        next_wrap_wall(p.position, p.direction, tile_x, tile_y, scene_heights(tables), p.wraps, p.repetitions);
    if (wall.axis < 0) return false;
    p.position = p.position + p.direction * wall.distance;
    if (wall.axis == 0) {
        p.position.x += p.direction.x > 0.0f ? -tile_x : tile_x;
    } else {
        p.position.y += p.direction.y > 0.0f ? -tile_y : tile_y;
    }
    ++p.wraps;
    p.on_wall = true;
    return true;
}

SurfaceHitFrame make_surface_hit_frame(const ClosestHit& hit, Vec3f direction) {
    SurfaceHitFrame local;
    local.frame = make_frame(load_vec3(hit.shading_normal));
    local.wo = local.to_local(-direction);
    return local;
}

bool scatter_photon_at_surface(const MaterialTablesView& materials, const SceneMaterial& material,
                               const ClosestHit& hit, const SurfaceHitFrame& local, double* weights, int32_t bands,
                               int32_t depth, int32_t rr_depth, Pcg32& stream, Vec3f& position, Vec3f& direction) {
    const ShadingContext site = make_hit_context(hit, 0, materials.band_wavelength(0));
    SurfaceScatterSite at;
    at.materials = &materials;
    at.material = &material;
    at.site = &site;
    at.has_hit = true;
    at.side = hit.back_face;
    at.first = local.wo;
    const auto value = [&](int32_t j, Vec3f wi) {
        return evaluate_field_surface(materials, material, j, local.wo, wi, hit.back_face, false, site, true);
    };
    Vec3f wi;
    if (!scatter_step(at, value, weights, bands, kPhotonLiveWeight, depth, rr_depth, stream, wi)) return false;

    direction = normalize(local.frame.to_world(wi));
    const float d[3] = {direction.x, direction.y, direction.z};
    float origin[3];
    offset_ray_origin(hit.position, hit.geometric_normal, d, origin);
    position = load_vec3(origin);
    return true;
}

PhotonScene<EmbreeTracer> photon_scene(const SceneTables& tables, const EmbreeTracer& tracer) {
    PhotonScene<EmbreeTracer> scene;
    scene.tables = &tables;
    scene.tracer = tracer;
    scene.materials = material_tables_view(tables);
    scene.emission = emission_scene_view(tables);
    scene.boundaries = medium_boundary_scene(tables, tracer.scene);
    return scene;
}

bool start_photon(const EmissionSceneView& emission, int64_t photon, float extent_x, float extent_y,
                  double area_per_photon, float prob_sun, int32_t bands, double* weights, Pcg32& stream,
                  PhotonState& p) {
    PhotonStart start;
    start.spectrum = weights;
    if (!emit_photon(emission, static_cast<uint64_t>(photon), extent_x, extent_y, area_per_photon, prob_sun, bands,
                     stream, start)) {
        return false;
    }
    p.factor = start.weight;
    p.from_sun = start.from_sun != 0;
    p.position = start.origin;
    p.direction = start.direction;
    p.repetitive = start.repetitive != 0;
    p.repetitions = start.repetitions;
    p.wraps = 0;
    return true;
}

void keep_photon_in_tile(const MediumBoundaryScene& boundaries, PhotonState& p, RegionStack& regions,
                         uint32_t& status) {
    if (!p.repetitive) return;
    const Vec3f kept = keep_in_tile(p.position, p.direction, boundaries.scene_x_size, boundaries.scene_y_size);
    if (kept.x == p.position.x && kept.y == p.position.y) return;
    p.position = kept;
    regions = query_active_regions(boundaries, p.position, p.direction, 0.0f, status);
}

void cross_tile_wall(const MediumBoundaryScene& boundaries, const Interaction& ev, PhotonState& p, RegionStack& regions,
                     uint32_t& status) {
    p.position = p.position + p.direction * ev.wall_distance;
    if (ev.wall_axis == 0) {
        p.position.x += p.direction.x > 0.0f ? -boundaries.scene_x_size : boundaries.scene_x_size;
    } else {
        p.position.y += p.direction.y > 0.0f ? -boundaries.scene_y_size : boundaries.scene_y_size;
    }
    p.on_wall = true;
    // From 1e-4 on: a boundary on the wall is not crossed here.
    regions = query_active_regions(boundaries, p.position, p.direction, kRayStart, status);
    ++p.wraps;
}

bool pass_photon_boundary(const MediumBoundaryScene& boundaries, const Interaction& ev, PhotonState& p,
                          RegionStack& regions, int32_t& crossings, uint32_t& status) {
    if (ev.kind == kInteractionTileWall) {
        cross_tile_wall(boundaries, ev, p, regions, status);
        return status == 0;
    }
    if (++crossings > kPhotonMaxCrossings || !apply_crossing(regions, ev.medium, ev.key)) return false;
    p.position = ev.position + p.direction * kRayStepOff;
    return true;
}

bool begin_leaf_collision(const SceneTables& tables, const Interaction& ev, Vec3f direction, Pcg32& stream,
                          LeafCollision& c) {
    c.medium = ev.medium;
    if (c.medium < 0 || c.medium >= tables.medium_count) return false;
    const OpticalTurbidMediumRecord& medium = tables.media[c.medium];
    if (medium.material_id < 0 || medium.material_id >= tables.material_count) return false;
    c.material = &tables.materials[medium.material_id];
    c.leaf = sample_projected_leaf_normal(medium, direction, stream);
    c.frame = make_frame(c.leaf.facing);
    const Vec3f back = -direction;
    c.wo = Vec3f{dot(c.frame.tangent, back), dot(c.frame.bitangent, back), dot(c.frame.normal, back)};
    c.site = make_point_context(ev.position, ev.key, c.material->closure_index);
    c.site.shading_normal = c.leaf.facing;
    c.site.geometric_normal = c.leaf.facing;
    return true;
}

bool scatter_photon_at_leaf(const MaterialTablesView& materials, const LeafCollision& c, Vec3f collision,
                            double* weights, int32_t bands, int32_t depth, int32_t rr_depth, Pcg32& stream,
                            PhotonState& p) {
    const SceneMaterial& material = *c.material;
    SurfaceScatterSite at;
    at.materials = &materials;
    at.material = &material;
    at.site = &c.site;
    at.side = c.leaf.flipped;
    // The lobe is drawn about the leaf normal as the outgoing direction.
    at.first = Vec3f{0.0f, 0.0f, 1.0f};
    const auto value = [&](int32_t j, Vec3f wi) {
        return evaluate_field_surface(materials, material, j, c.wo, wi, c.leaf.flipped, false, c.site, false);
    };
    Vec3f wi;
    if (!scatter_step(at, value, weights, bands, kPhotonLiveWeight, depth, rr_depth, stream, wi)) return false;
    const Vec3f world = rotate_to_normal_frame(wi, c.leaf.facing);
    p.direction = world;
    p.position = collision + world * kRayStepOff;
    return true;
}

}  // namespace orvik::embree
