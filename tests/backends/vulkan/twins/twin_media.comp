#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "media_twin_records.h"
#include "core/device/optical_turbid_medium_record.h"

layout(std430, binding = 2) readonly buffer Media { OpticalTurbidMediumRecord optical_media[]; };

#include "lib/free_path.glsl"
#include "lib/leaf_angle.glsl"
#include "lib/next_interaction.glsl"
#include "lib/region_stack.glsl"

TWIN_TABLES(MediaCase, MediaResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    MediaCase c = cases[i];
    vec3 d = c.direction.xyz;
    MediumTableView media = MediumTableView(c.media_count);

    RegionStack stack;
    stack.depth = c.depth;
    stack.region_ids = c.region_ids;
    stack.keys = c.keys;
    stack.values = c.values;
    RegionStack crossed = stack;
    RegionCrossingResult crossing = apply_crossing(crossed, c.crossing_region, c.crossing_key, c.crossing_value);
    results[i].crossing_status = crossing.status;
    results[i].crossing_index = crossing.index;
    results[i].crossing_value = crossing.value;
    results[i].depth_after = crossed.depth;
    results[i].region_ids_after = crossed.region_ids;
    results[i].keys_after = crossed.keys;
    results[i].values_after = crossed.values;

    float total = 0.0;
    int listed = min(c.extinction_count, 8);
    for (int k = 0; k < listed; ++k) total += c.extinctions[k];
    results[i].distance = free_path_distance(c.u_distance, total);
    results[i].slot = select_collision_slot(c.extinctions, listed, c.u_select, total);
    FreePathSample combined =
        combined_free_path_from_extinctions(c.extinctions, c.region_ids, c.extinction_count, c.u_distance, c.u_select);
    results[i].combined_distance = combined.distance;
    results[i].combined_total = combined.total_extinction;
    results[i].combined_slot = combined.slot;
    results[i].combined_medium = combined.medium;
    FreePathSample regions = combined_free_path(media, c.region_ids, c.depth, d, c.u_distance, c.u_select);
    results[i].region_distance = regions.distance;
    results[i].region_total = regions.total_extinction;
    results[i].region_slot = regions.slot;
    results[i].region_medium = regions.medium;
    results[i].picked = pick_collision_region(c.region_ids, c.depth, media, d, c.u_select);
    results[i].extinction = medium_extinction(media, c.hotspot_medium, d);
    results[i].stack_extinction = region_stack_extinction(c.region_ids, c.depth, media, d);

    results[i].log_transmittance = hotspot_log_transmittance(c.tau, c.source_length, c.observation_length,
                                                             c.leaf_length, c.sigma_source, c.sigma_observation,
                                                             c.separation);
    if (c.hotspot_medium >= 0 && c.hotspot_medium < c.media_count) {
        results[i].conditional = conditional_hotspot_transmittance(c.hotspot_medium, c.tau, c.source_length,
                                                                   c.observation_length, c.light.xyz, d);
    }
    BoundaryTraversal traversal = empty_traversal();
    traversal.optical_depth = c.optical_depth;
    traversal.blocked = c.blocked != 0u;
    traversal.path_length = c.path_length;
    traversal.region_optical_depth = c.region_depth;
    results[i].transmittance =
        hotspot_transmittance(traversal, c.region_ids, c.values, c.depth, media, c.light.xyz, d);

    Pcg32 rng = Pcg32(uvec2(0u), uvec2(1u, 0u));
    seed(rng, c.seed, uvec2(54u, 0u));
    results[i].leaf_normal = vec4(sample_leaf_normal(c.leaf_type, rng), 0.0);
    results[i].leaf_state = rng.state;
    if (c.leaf_medium >= 0 && c.leaf_medium < c.media_count) {
        seed(rng, c.seed, uvec2(55u, 0u));
        LeafNormalSample s = sample_projected_leaf_normal(c.leaf_medium, d, rng);
        results[i].projected_normal = vec4(s.normal, 0.0);
        results[i].projected_facing = vec4(s.facing, 0.0);
        results[i].projected_flipped = s.flipped ? 1u : 0u;
        results[i].projected_state = rng.state;
    }

    SurfaceCandidate candidate = SurfaceCandidate(c.hit != 0, c.hit_t, c.hit_position.xyz, c.hit_medium,
                                                  c.hit_instance);
    WallDistance wall = WallDistance(c.wall_distance, c.wall_axis);
    results[i].wall_first =
        tile_wall_first(wall, c.wraps_made, c.num_repetitions, c.hit != 0, c.hit_t, c.hit_medium >= 0) ? 1u : 0u;
    seed(rng, c.seed, uvec2(56u, 0u));
    NextEvent event =
        decide_next_interaction(candidate, wall, c.wraps_made, c.num_repetitions, media, stack, c.origin.xyz, d, rng);
    results[i].event_kind = event.kind;
    results[i].event_distance = event.distance;
    results[i].event_position = vec4(event.position, 0.0);
    results[i].event_medium = event.medium;
    results[i].event_key = event.key;
    results[i].event_state = rng.state;
}
