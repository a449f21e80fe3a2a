/*
 * Builds the read-only scene view of a photon run and carries out the moves a photon makes at tile
 * walls, medium boundaries and leaves. Position and region stack have to agree: a shift by a tile
 * queries the regions afresh, while a medium boundary applies one crossing to the stack. A leaf
 * collision takes two calls, begin_leaf_collision to fill the LeafCollision and
 * scatter_photon_at_leaf to draw the new direction from it.
 */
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

PhotonSceneView photon_scene_view(const SceneTables& tables) {
    PhotonSceneView view;
    view.materials = material_tables_view(tables);
    view.emission = emission_scene_view(tables);
    view.material_list = tables.materials;
    view.material_count = tables.material_count;
    view.media = tables.media;
    view.medium_count = tables.medium_count;
    view.tile_x = tables.repetition.scene_x_size;
    view.tile_y = tables.repetition.scene_y_size;
    view.heights = scene_heights(tables);
    return view;
}

PhotonScene<EmbreeTracer> photon_scene(const SceneTables& tables, const EmbreeTracer& tracer) {
    return photon_scene(tables, tracer, medium_boundary_scene(tables, tracer.scene));
}

// The region query is costly, so it runs only when keep_in_tile really changed x or y; otherwise
// the caller's stack still holds for the position.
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
    // The photon is first moved onto the wall, then shifted by one tile against its travel: in a
    // tile 10 wide, a photon going towards +x has 10 taken off its x. Direction and z stay as they
    // are.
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
    // Walls returned above, so only medium boundaries count here. Crossing number
    // kPhotonMaxCrossings is still applied; the next one ends the photon before the stack is
    // touched.
    if (++crossings > kPhotonMaxCrossings || !apply_crossing(regions, ev.medium, ev.key)) return false;
    // The step along the ray keeps the next trace from meeting the same boundary again.
    p.position = ev.position + p.direction * kRayStepOff;
    return true;
}

// Both ids are checked before the leaf normal is drawn, so a refused collision takes no random
// numbers from the stream.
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
    // The reversed travel direction in the leaf's frame: a photon that meets the leaf head on gets
    // (0, 0, 1).
    c.wo = Vec3f{dot(c.frame.tangent, back), dot(c.frame.bitangent, back), dot(c.frame.normal, back)};
    c.site = make_point_context(ev.position, ev.key, c.material->closure_index);
    c.site.shading_normal = c.leaf.facing;
    c.site.geometric_normal = c.leaf.facing;
    return true;
}

// On false the photon keeps its old position and direction, and the caller has to end it.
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
    // The drawn direction is relative to the leaf normal, as wo is, and must be turned to world
    // axes before it can move the photon.
    const Vec3f world = rotate_to_normal_frame(wi, c.leaf.facing);
    p.direction = world;
    p.position = collision + world * kRayStepOff;
    return true;
}

}  // namespace orvik::embree
