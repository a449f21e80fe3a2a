// The echo numerics of a LiDAR sub-ray, the beam footprint's grid and
// weights, and the event codes: the twins of models/lidar_waveform_returns.h,
// models/lidar_beam_footprint.h and models/lidar_event_classifiers.h.
//
// The host adds a surface echo into a waveform it holds by pointer; here the
// bin and the scale of the echo are separate steps (lidar_surface_return_bin,
// lidar_surface_return_scale), so that a program adds scale x reflectance x
// transmittance of each wavelength into its own waveform buffer.
#ifndef ORVIK_LIB_LIDAR_RETURNS_GLSL
#define ORVIK_LIB_LIDAR_RETURNS_GLSL

#include "lib/constants.glsl"

float lidar_backscatter_phase_factor(int leaf_angle_type, float direction_z) {
    float az = abs(direction_z);
    float c = az < 1.0 ? az : 1.0;
    float o = c * c;
    switch (leaf_angle_type) {
        case 0: return 0.33333334;
        case 1: return 0.625 * o + 0.125;
        case 2: return 0.375 - 0.125 * o;
        case 3:
        case 4:
        case 5: return 0.25 * o + 0.25;
        default: return uintBitsToFloat(0x7FC00000u);
    }
}

float lidar_volume_backscatter(float phase_factor, float leaf_area_density, float front_reflectance,
                               float back_reflectance) {
    return phase_factor * leaf_area_density * 0.5 * (front_reflectance + back_reflectance) / kPiF;
}

bool lidar_segment_bins(float a, float b, float min_range, float max_range, float range_resolution, int num_bins,
                        out int first, out int last) {
    first = 0;
    last = -1;
    a = a > min_range ? a : min_range;
    b = b < max_range ? b : max_range;
    if (!(a < b)) return false;
    float fa = ceil((a - min_range) / range_resolution - 0.5);
    float fb = ceil((b - min_range) / range_resolution - 0.5) - 1.0;
    int j0 = fa > 0.0 ? int(fa) : 0;
    int j1 = fb < float(num_bins - 1) ? int(fb) : num_bins - 1;
    if (j1 < j0) return false;
    first = j0;
    last = j1;
    return true;
}

// The optical depth that media of summed extinction `extinction` put in
// front of the range window along the range interval [a, b]: extinction x
// the length of [a, b] before min_range, 0 for none or no extinction.
float lidar_depth_before_window(float extinction, float a, float b, float min_range) {
    float end = b < min_range ? b : min_range;
    if (!(extinction > 0.0) || !(end > a)) return 0.0;
    return extinction * (end - a);
}

// The bin of a surface echo at distance_m: -1 outside [min_range,
// max_range], past the last bin, or for an incidence cosine below 1e-6.
int lidar_surface_return_bin(float distance_m, float min_range, float max_range, float range_resolution,
                             int num_bins, float cos_incidence) {
    if (!(distance_m >= min_range) || !(distance_m <= max_range)) return -1;
    float fk = (distance_m - min_range) / range_resolution;
    if (!(fk < float(num_bins))) return -1;
    int k = int(fk);
    if (k < 0 || k >= num_bins) return -1;
    if (!(cos_incidence >= 1e-6)) return -1;
    return k;
}

// Energy a surface echo returns per unit reflectance and transmittance.
float lidar_surface_return_scale(float distance_m, float sample_energy, float sensor_area) {
    return sensor_area / (distance_m * distance_m) * sample_energy;
}

// (1 - exp(-x)) / x, the mean attenuation across a bin of optical thickness
// x >= 0: a Taylor polynomial below 1/4, where the difference cancels.
float lidar_bin_attenuation(float x) {
    if (x < 0.25) {
        return 1.0 - x * (1.0 / 2.0 - x * (1.0 / 6.0 - x * (1.0 / 24.0 - x * (1.0 / 120.0 -
               x * (1.0 / 720.0 - x * (1.0 / 5040.0))))));
    }
    return (1.0 - exp(-x)) / x;
}

// The energy per unit volume backscatter that bin `bin` of extinction
// `extinction` returns behind the optical depth `depth_before`.
float lidar_volume_bin_return(float extinction, float depth_before, int bin, float min_range, float range_resolution,
                              float sample_energy, float sensor_area) {
    float t = exp(-depth_before) * lidar_bin_attenuation(extinction * range_resolution);
    float centre = (float(bin) + 0.5) * range_resolution + min_range;
    float range = centre > 1e-6 ? centre : 1e-6;
    return t * (sample_energy * sensor_area * range_resolution) / (range * range);
}

// The distance into a segment of `segment_length` m inside media of extinction
// `extinction` (1/m) at which a direct pulse with depth_left of its optical
// depth to go interacts; -1 when it crosses the segment, depth_left then
// less the segment's optical depth.
float lidar_direct_interaction_distance(float extinction, float segment_length, inout float depth_left) {
    if (!(extinction > 0.0)) return -1.0;
    float x = depth_left / extinction;
    if (x < segment_length) return x;
    depth_left -= extinction * segment_length;
    return -1.0;
}

// The intensity of a direct pulse's return from inside media at `range` m:
// volume / extinction x pulse_energy x sensor_area / range^2, 0 without
// extinction or backscatter.
float lidar_direct_volume_intensity(float volume, float extinction, float range, float pulse_energy,
                                    float sensor_area) {
    if (!(extinction > 0.0) || !(volume > 0.0)) return 0.0;
    return volume / extinction * pulse_energy * sensor_area / (range * range);
}

float lidar_beam_profile_weight(float r2) {
    float ln_edge = log(0.368);
    float width = -0.5 / ln_edge;
    return exp((r2 * -0.5) / width);
}

float lidar_beam_grid_coordinate(int k, int n) { return float(k + k) / float(n) - 1.0; }

bool lidar_beam_grid_point(int n, int i, int j, out float x, out float y, out float weight) {
    x = 0.0;
    y = 0.0;
    weight = 0.0;
    float gy = lidar_beam_grid_coordinate(i, n);
    float gx = lidar_beam_grid_coordinate(j, n);
    float r2 = gx * gx + gy * gy;
    if (r2 > 1.0001) return false;
    x = gx;
    y = gy;
    weight = lidar_beam_profile_weight(r2);
    return true;
}

int classify_lidar_trace_event(bool hit, bool hit_is_medium_boundary) {
    if (!hit) return 0;
    return hit_is_medium_boundary ? 1 : 2;
}

int classify_lidar_surface_event(bool range_accepted, float absolute_incidence_cosine) {
    if (!range_accepted) return 0;
    return absolute_incidence_cosine < 1e-6 ? 2 : 3;
}

int classify_lidar_volume_event(bool has_active_medium, float directional_extinction, float contribution) {
    if (!has_active_medium) return 0;
    if (directional_extinction <= 0.0) return 2;
    if (contribution <= 0.0) return 3;
    return 4;
}

#endif
