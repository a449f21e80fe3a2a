// Free paths, collision media and the hotspot transmittance of the
// per-sample bodies, over the active regions of a path. The regions are given as the
// medium indices of a region stack (bottom first); the formulas themselves
// are the shared ones of core/device/free_path.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/boundary_traversal.h"
#include "core/device/free_path.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/vec3.h"

namespace orvik {

// A read-only view of a scene's medium table.
struct MediumTableView {
    const OpticalTurbidMediumRecord* records = nullptr;
    int32_t count = 0;
};

// Returns the extinction (1/m) of medium `index` along the unit direction d;
// 0 for an index outside the table.
ORVIK_HD inline float medium_extinction(MediumTableView media, int32_t index, Vec3f d) {
    if (index < 0 || index >= media.count) {
        return 0.0f;
    }
    return optical_turbid_extinction(media.records[index], d);
}

// Returns the summed extinction (1/m) of the regions along d, summed in stack
// order (indices outside the table count 0).
ORVIK_HD inline float region_stack_extinction(const int32_t* region_media, int32_t region_count, MediumTableView media,
                                              Vec3f d) {
    float total = 0.0f;
    for (int32_t k = 0; k < region_count; ++k) {
        total += medium_extinction(media, region_media[k], d);
    }
    return total;
}

// Returns the stack slot whose medium collides for uniform u, given the
// regions' summed extinction `total` (1/m) along d; -1 when there is no
// region or total <= 0.
ORVIK_HD inline int32_t select_collision_medium(MediumTableView media, const int32_t* region_media,
                                                int32_t region_count, Vec3f d, float u, float total) {
    if (region_count <= 0 || !(total > 0.0f)) {
        return -1;
    }
    float extinctions[kMaxOverlappingMedia] = {};
    const int32_t count = region_count < kMaxOverlappingMedia ? region_count : kMaxOverlappingMedia;
    for (int32_t k = 0; k < count; ++k) {
        extinctions[k] = medium_extinction(media, region_media[k], d);
    }
    return select_collision_slot(extinctions, count, u, total);
}

// Returns the stack slot of the collision for uniform u:
// select_collision_medium with the regions' own summed extinction.
ORVIK_HD inline int32_t pick_collision_region(const int32_t* region_media, int32_t region_count, MediumTableView media,
                                              Vec3f d, float u) {
    const int32_t count = region_count < kMaxOverlappingMedia ? region_count : kMaxOverlappingMedia;
    return select_collision_medium(media, region_media, count, d, u,
                                   region_stack_extinction(region_media, count, media, d));
}

// Returns the free path through the union of the regions along d: no
// collision for 0 or more than 8 regions or a non-positive total; else the
// distance (m) for u_distance and the slot and medium for u_select.
ORVIK_HD inline FreePathSample combined_free_path(MediumTableView media, const int32_t* region_media,
                                                  int32_t region_count, Vec3f d, float u_distance, float u_select) {
    if (region_count <= 0 || region_count > kMaxOverlappingMedia) {
        return FreePathSample{};
    }
    float extinctions[kMaxOverlappingMedia] = {};
    for (int32_t k = 0; k < region_count; ++k) {
        extinctions[k] = medium_extinction(media, region_media[k], d);
    }
    return combined_free_path_from_extinctions(extinctions, region_media, region_count, u_distance, u_select);
}

// Returns the transmittance (dimensionless, in [0, 1]) of a light leg whose
// walk is `traversal`, with the hotspot correction inside each tracked
// region: tracked_media and tracked_view_lengths (m, the view leg's length in
// the region) describe the tracked stack in its order. 0 when the walk was
// blocked. Regions with a medium outside the table or a non-positive path
// length or optical depth are passed over; the optical depth outside the
// corrected regions applies in full.
ORVIK_HD inline float hotspot_transmittance(const BoundaryTraversal& traversal, const int32_t* tracked_media,
                                            const float* tracked_view_lengths, int32_t tracked_count,
                                            MediumTableView media, Vec3f light_direction, Vec3f view_direction) {
    if (traversal.blocked) {
        return 0.0f;
    }
    const int32_t count = tracked_count < kMaxOverlappingMedia ? tracked_count : kMaxOverlappingMedia;
    const float separation = hotspot_direction_separation(light_direction, view_direction);
    float product = 1.0f;
    float corrected_depth = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t m = tracked_media[i];
        const float lc = traversal.path_length[i];
        const float depth = traversal.region_optical_depth[i];
        if (m < 0 || m >= media.count || !(lc > 0.0f) || !(depth > 0.0f)) {
            continue;
        }
        const OpticalTurbidMediumRecord& medium = media.records[m];
        const float k_light = optical_turbid_extinction(medium, light_direction);
        const float k_view = optical_turbid_extinction(medium, view_direction);
        product *= std::exp(hotspot_log_transmittance(depth, lc, tracked_view_lengths[i],
                                                      medium.leaf_characteristic_length, k_light, k_view, separation));
        corrected_depth += depth;
    }
    const float outside = traversal.optical_depth - corrected_depth;
    return std::exp(-(outside > 0.0f ? outside : 0.0f)) * product;
}

}  // namespace orvik
