// Extinction of the optical turbid media, free paths through overlapping
// media and the hotspot-corrected transmittance: the twins of
// core/device/optical_turbid_medium.h, core/device/free_path.h and
// core/shading/free_path.h.
//
// A program that includes this file first declares its medium table as
// `optical_media` (records of core/device/optical_turbid_medium_record.h).
// Records are read field by field from the table: a copy of a whole record
// is 101 words.
#ifndef ORVIK_LIB_FREE_PATH_GLSL
#define ORVIK_LIB_FREE_PATH_GLSL

#include "lib/inverse_trig.glsl"
#include "lib/planck.glsl"
#include "lib/region_stack.glsl"

const int kMaxOverlappingMedia = 8;
const float kNoCollisionDistance = 3.4028235e38;
const float kMinFreePathSurvival = 1e-7;
const float kMaxSelectionSample = 0.99999994;

// The scene's media: the first `count` records of optical_media (a scene
// without media binds one placeholder record and has count 0).
struct MediumTableView {
    int count;
};

struct FreePathSample {
    float distance;          // 1 / extinction units
    float total_extinction;  // 1/m, summed in slot order
    int slot;                // into the active list, -1 for none
    int medium;              // medium index of the slot, -1 for none
};

FreePathSample no_free_path() { return FreePathSample(kNoCollisionDistance, 0.0, -1, -1); }

bool is_homogeneous_medium(int medium) { return optical_media[medium].medium_kind == kMediumKindHomogeneous; }

// G of the vegetation medium at the zenith of d, linear between whole degrees.
float leaf_projection_at(int medium, vec3 d) {
    float abs_z = abs(d.z);
    float theta_deg = precise_acos(abs_z > 1.0 ? 1.0 : abs_z) * 57.29578;
    float whole_deg = floor(theta_deg);
    if (!(whole_deg >= 0.0)) whole_deg = 0.0;
    int i = whole_deg < 90.0 ? int(whole_deg) : 90;
    float u = theta_deg - float(i);
    int i2 = i < 90 ? i + 1 : 90;
    return (1.0 - u) * optical_media[medium].projection_g[i] + u * optical_media[medium].projection_g[i2];
}

// Extinction (1/m) of table record `medium` along d: the majorant of a
// homogeneous medium, else leaf area density x G.
float optical_turbid_extinction(int medium, vec3 d) {
    if (is_homogeneous_medium(medium)) return optical_media[medium].extinction_majorant;
    return optical_media[medium].leaf_area_density * leaf_projection_at(medium, d);
}

// 0 for an index outside the table.
float medium_extinction(MediumTableView media, int index, vec3 d) {
    if (index < 0 || index >= media.count) return 0.0;
    return optical_turbid_extinction(index, d);
}

float region_stack_extinction(int region_media[kRegionStackCapacity], int region_count, MediumTableView media,
                              vec3 d) {
    float total = 0.0;
    for (int k = 0; k < region_count; ++k) total += medium_extinction(media, region_media[k], d);
    return total;
}

// -ln(max(1 - u, 1e-7)) / total.
float free_path_distance(float u, float total_extinction) {
    float survival = 1.0 - u;
    return -log(survival > kMinFreePathSurvival ? survival : kMinFreePathSurvival) / total_extinction;
}

int select_collision_slot(float extinctions[kMaxOverlappingMedia], int count, float u, float total) {
    if (count <= 0 || !(total > 0.0)) return -1;
    float clamped = u > 0.0 ? u : 0.0;
    clamped = clamped < kMaxSelectionSample ? clamped : kMaxSelectionSample;
    float remainder = clamped * total;
    for (int k = 0; k < count; ++k) {
        remainder -= extinctions[k];
        if (remainder <= 0.0) return k;
    }
    return count - 1;
}

FreePathSample combined_free_path_from_extinctions(float extinctions[kMaxOverlappingMedia],
                                                   int medium_ids[kMaxOverlappingMedia], int count, float u_distance,
                                                   float u_select) {
    FreePathSample path = no_free_path();
    if (count <= 0 || count > kMaxOverlappingMedia) return path;
    float total = 0.0;
    for (int k = 0; k < count; ++k) total += extinctions[k];
    path.total_extinction = total;
    if (!(total > 0.0)) return path;
    path.distance = free_path_distance(u_distance, total);
    path.slot = select_collision_slot(extinctions, count, u_select, total);
    path.medium = medium_ids[path.slot];
    return path;
}

int select_collision_medium(MediumTableView media, int region_media[kRegionStackCapacity], int region_count, vec3 d,
                            float u, float total) {
    if (region_count <= 0 || !(total > 0.0)) return -1;
    float extinctions[kMaxOverlappingMedia];
    int count = min(region_count, kMaxOverlappingMedia);
    for (int k = 0; k < kMaxOverlappingMedia; ++k) {
        extinctions[k] = k < count ? medium_extinction(media, region_media[k], d) : 0.0;
    }
    return select_collision_slot(extinctions, count, u, total);
}

int pick_collision_region(int region_media[kRegionStackCapacity], int region_count, MediumTableView media, vec3 d,
                          float u) {
    int count = min(region_count, kMaxOverlappingMedia);
    return select_collision_medium(media, region_media, count, d, u,
                                   region_stack_extinction(region_media, count, media, d));
}

FreePathSample combined_free_path(MediumTableView media, int region_media[kRegionStackCapacity], int region_count,
                                  vec3 d, float u_distance, float u_select) {
    if (region_count <= 0 || region_count > kMaxOverlappingMedia) return no_free_path();
    float extinctions[kMaxOverlappingMedia];
    for (int k = 0; k < kMaxOverlappingMedia; ++k) {
        extinctions[k] = k < region_count ? medium_extinction(media, region_media[k], d) : 0.0;
    }
    return combined_free_path_from_extinctions(extinctions, region_media, region_count, u_distance, u_select);
}

float hotspot_direction_separation(vec3 source, vec3 observation) {
    vec3 v = source - observation;
    return sqrt(dot(v, v));
}

float hotspot_log_transmittance(float tau, float source_length, float observation_length, float leaf_length,
                                float sigma_source, float sigma_observation, float separation) {
    if (!(observation_length > 0.0 && source_length > 0.0 && leaf_length > 0.0)) return -tau < 0.0 ? -tau : 0.0;
    if (separation <= 1e-6) {
        float beyond = source_length - observation_length;
        return -sigma_source * (beyond > 0.0 ? beyond : 0.0);
    }
    float k = separation / leaf_length;
    float shared_length = observation_length < source_length ? observation_length : source_length;
    float product = sigma_observation * sigma_source;
    float shared_depth = sqrt(product > 0.0 ? product : 0.0) * -expm1(-k * shared_length) / k;
    float source_depth = source_length * sigma_source;
    float observation_depth = observation_length * sigma_observation;
    float leg_bound = source_depth < observation_depth ? source_depth : observation_depth;
    shared_depth = shared_depth < leg_bound ? shared_depth : leg_bound;
    float exponent = shared_depth - tau;
    return exponent < 0.0 ? exponent : 0.0;
}

float conditional_hotspot_transmittance(int medium, float tau, float source_length, float observation_length,
                                        vec3 source, vec3 observation) {
    float sigma_source = optical_turbid_extinction(medium, source);
    float sigma_observation = optical_turbid_extinction(medium, observation);
    return exp(hotspot_log_transmittance(tau, source_length, observation_length,
                                         optical_media[medium].leaf_characteristic_length, sigma_source,
                                         sigma_observation, hotspot_direction_separation(source, observation)));
}

// The optical depth of a walk to a light, with each tracked region's share
// (indexed as the tracked stack), the twin of BoundaryTraversal.
struct BoundaryTraversal {
    float optical_depth;
    bool blocked;
    float path_length[kMaxOverlappingMedia];
    float region_optical_depth[kMaxOverlappingMedia];
};

BoundaryTraversal empty_traversal() {
    BoundaryTraversal t;
    t.optical_depth = 0.0;
    t.blocked = false;
    for (int i = 0; i < kMaxOverlappingMedia; ++i) {
        t.path_length[i] = 0.0;
        t.region_optical_depth[i] = 0.0;
    }
    return t;
}

// Transmittance of a light leg walked as `traversal`, hotspot-corrected in
// each tracked region (tracked_view_lengths: the view leg's length there).
float hotspot_transmittance(BoundaryTraversal traversal, int tracked_media[kRegionStackCapacity],
                            float tracked_view_lengths[kRegionStackCapacity], int tracked_count,
                            MediumTableView media, vec3 light_direction, vec3 view_direction) {
    if (traversal.blocked) return 0.0;
    int count = min(tracked_count, kMaxOverlappingMedia);
    float separation = hotspot_direction_separation(light_direction, view_direction);
    float product = 1.0;
    float corrected_depth = 0.0;
    for (int i = 0; i < count; ++i) {
        int m = tracked_media[i];
        float lc = traversal.path_length[i];
        float depth = traversal.region_optical_depth[i];
        if (m < 0 || m >= media.count || !(lc > 0.0) || !(depth > 0.0)) continue;
        float k_light = optical_turbid_extinction(m, light_direction);
        float k_view = optical_turbid_extinction(m, view_direction);
        product *= exp(hotspot_log_transmittance(depth, lc, tracked_view_lengths[i],
                                                 optical_media[m].leaf_characteristic_length, k_light, k_view,
                                                 separation));
        corrected_depth += depth;
    }
    float outside = traversal.optical_depth - corrected_depth;
    return exp(-(outside > 0.0 ? outside : 0.0)) * product;
}

#endif
