#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lidar_twin_records.h"

#include "lib/lidar_returns.glsl"

TWIN_TABLES(LidarTwinCase, LidarTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    LidarTwinCase c = cases[i];
    results[i].phase_factor = lidar_backscatter_phase_factor(c.leaf_angle_type, c.direction_z);
    results[i].volume_backscatter = lidar_volume_backscatter(results[i].phase_factor, c.leaf_area_density,
                                                             c.front_reflectance, c.back_reflectance);
    int first;
    int last;
    bool found = lidar_segment_bins(c.a, c.b, c.min_range, c.max_range, c.range_resolution, c.num_bins, first, last);
    results[i].segment_found = found ? 1 : 0;
    results[i].first_bin = first;
    results[i].last_bin = last;
    int k = lidar_surface_return_bin(c.distance_m, c.min_range, c.max_range, c.range_resolution, c.num_bins,
                                     c.cos_incidence);
    results[i].surface_bin = k;
    if (k >= 0) {
        float scale = lidar_surface_return_scale(c.distance_m, c.sample_energy, c.sensor_area);
        for (int b = 0; b < LIDAR_TWIN_WAVES; ++b) {
            float v = scale * c.reflectance[b];
            results[i].echo[b] = v > 0.0 ? v : 0.0;
        }
    }
    results[i].profile_weight = lidar_beam_profile_weight(c.r2);
    float x;
    float y;
    float w;
    bool inside = lidar_beam_grid_point(c.grid_n, c.grid_i, c.grid_j, x, y, w);
    results[i].grid_found = inside ? 1 : 0;
    if (inside) {
        results[i].grid_x = x;
        results[i].grid_y = y;
        results[i].grid_weight = w;
    }
    results[i].trace_event = classify_lidar_trace_event(c.hit != 0, c.boundary != 0);
    results[i].surface_event = classify_lidar_surface_event(c.range_accepted != 0, c.cos_incidence);
    results[i].volume_event = classify_lidar_volume_event(c.active_medium != 0, c.extinction, c.contribution);
    float depth_left = c.depth_left;
    results[i].interaction_distance = lidar_direct_interaction_distance(c.extinction, c.segment_length, depth_left);
    results[i].depth_left = depth_left;
    results[i].direct_intensity =
        lidar_direct_volume_intensity(c.volume, c.extinction, c.range, c.sample_energy, c.sensor_area);
    results[i].depth_before_window = lidar_depth_before_window(c.extinction, c.a, c.b, c.window_start);
    results[i].bin_return = lidar_volume_bin_return(c.bin_extinction, c.depth_left, c.bin, c.min_range,
                                                    c.range_resolution, c.sample_energy, c.sensor_area);
}
