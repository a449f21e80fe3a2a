#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/repetition.glsl"
#include "tile_twin_records.h"

TWIN_TABLES(TileCase, TileResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TileCase c = cases[i];
    vec3 o = c.origin.xyz;
    vec3 d = c.direction.xyz;
    results[i].wrapped = vec4(wrap_into_tile(o, d, c.axis, c.scene_x_size, c.scene_y_size), 0.0);
    results[i].moved = vec4(move_into_tile(o, c.scene_x_size, c.scene_y_size), 0.0);
    results[i].kept = vec4(keep_in_tile(o, d, c.scene_x_size, c.scene_y_size), 0.0);
    results[i].entered =
        vec4(enter_repetitive_tile(o, d, c.num_repetitions, c.scene_x_size, c.scene_y_size, c.z_top), 0.0);
    WallDistance wall = tile_wall_ahead(o, d, c.scene_x_size, c.scene_y_size);
    results[i].wall = wall.distance;
    results[i].wall_axis = wall.axis;
    SceneHeights heights = SceneHeights(c.bottom, c.top);
    WallDistance escaped = tile_wall_ahead(o, d, c.scene_x_size, c.scene_y_size, heights, c.region_depth);
    results[i].escaped_wall = escaped.distance;
    results[i].escaped_axis = escaped.axis;
    results[i].clear = clear_of_scene(o, d, heights) ? 1u : 0u;
    WallDistance next =
        next_wrap_wall(o, d, c.scene_x_size, c.scene_y_size, heights, c.wraps_made, c.num_repetitions);
    results[i].next_wall = next.distance;
    results[i].next_axis = next.axis;
    results[i].stopped =
        wraps_stopped(o, d, c.scene_x_size, c.scene_y_size, heights, c.wraps_made, c.num_repetitions) ? 1u : 0u;
}
