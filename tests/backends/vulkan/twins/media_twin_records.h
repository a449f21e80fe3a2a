// Case and result records of the media twins, read by C++ and GLSL alike.
// The media program reads the medium table at binding 2, the coincident
// boundaries program nothing beside its cases; the leaf-emission
// program reads the instance thermal state (bindings 2 to 5), the SIF base
// spectra (6) and the SIF source fields (7 to 13).
#ifndef ORVIK_TESTS_MEDIA_TWIN_RECORDS_H
#define ORVIK_TESTS_MEDIA_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::uvec2;
using glsl::vec4;
#endif

// One case of every media function: a region stack and a crossing, the
// active regions with their keys, a ray, a surface candidate and a wall,
// and the stream the samplers draw from.
struct MediaCase {
    vec4 origin;
    vec4 direction;
    vec4 light;       // of the hotspot functions
    vec4 hit_position;
    int depth;        // of the stack (also the active regions)
    int region_ids[8];
    int keys[8];
    float values[8];  // carried values; the view-leg lengths of the hotspot
    int crossing_region;
    int crossing_key;
    float crossing_value;
    int media_count;
    float u_distance;
    float u_select;
    float extinctions[8];  // of select_collision_slot and the combined sample
    int extinction_count;
    float tau;             // hotspot_log_transmittance arguments
    float source_length;
    float observation_length;
    float leaf_length;
    float sigma_source;
    float sigma_observation;
    float separation;
    int hotspot_medium;
    float path_length[8];  // a traversal for hotspot_transmittance
    float region_depth[8];
    float optical_depth;
    uint blocked;
    int hit;
    float hit_t;
    int hit_medium;
    int hit_instance;
    float wall_distance;
    int wall_axis;
    int wraps_made;
    int num_repetitions;
    int leaf_type;    // of sample_leaf_normal
    int leaf_medium;  // of sample_projected_leaf_normal
    uvec2 seed;
};

struct MediaResult {
    vec4 leaf_normal;  // sample_leaf_normal
    vec4 projected_normal;
    vec4 projected_facing;
    vec4 event_position;
    uvec2 leaf_state;  // the stream after each sampler
    uvec2 projected_state;
    uvec2 event_state;
    int crossing_status;
    int crossing_index;
    float crossing_value;
    int depth_after;
    int region_ids_after[8];
    int keys_after[8];
    float values_after[8];
    float distance;  // free_path_distance(u_distance, total of extinctions)
    int slot;        // select_collision_slot
    float combined_distance;  // combined_free_path_from_extinctions
    float combined_total;
    int combined_slot;
    int combined_medium;
    float region_distance;  // combined_free_path over the active regions
    float region_total;
    int region_slot;
    int region_medium;
    int picked;            // pick_collision_region
    float extinction;      // medium_extinction(hotspot_medium, direction)
    float stack_extinction;  // region_stack_extinction
    float log_transmittance;
    float conditional;  // conditional_hotspot_transmittance
    float transmittance;  // hotspot_transmittance
    uint projected_flipped;
    uint wall_first;
    int event_kind;
    float event_distance;
    int event_medium;
    int event_key;
};

// Coincident boundaries: crossings noted in turn (up to 12, more than a set
// keeps; keys repeat so that the nearest of an instance stays), the crossing
// they coincide with, and a region stack it and the others are applied to.
struct CoincidentCase {
    int noted;
    int medium[12];
    int key[12];
    float distance[12];
    int back_face[12];
    int crossing_medium;
    int crossing_key;
    int depth;
    int region_ids[8];
    int keys[8];
};

// The set noted, the others in order, and cross_boundary's stack.
struct CoincidentResult {
    int near_count;
    int near_complete;
    int near_medium[8];
    int near_key[8];
    float near_distance[8];
    int near_back_face[8];
    int others_count;
    int others_complete;
    int others_medium[8];
    int others_key[8];
    float others_distance[8];
    int others_back_face[8];
    int crossing_status;
    int depth_after;
    int region_ids_after[8];
    int keys_after[8];
};

// Leaf emission: a material's thermal evaluation, an instance, the views'
// shapes, a wavelength, a visibility, a collision point and leaf normal, a
// band and a hotspot excess.
struct LeafEmissionCase {
    vec4 position;
    vec4 normal;
    float temperature[3];
    float material_emissivity;
    uint three_temperature;
    uint valid;
    int instance;
    int state_count;
    float wavelength_nm;
    float visibility;
    int band;
    float hotspot_excess;
    int base_count;
    int spatial_count;
    int orientation_count;
    int joint_count;
    int direct_joint_count;
    int bounds_count;
    int grid_dims_count;
    int stride;
    int theta_bins;
    int phi_bins;
    int instances;
};

struct LeafEmissionResult {
    float sunlit_k;
    float shaded_k;
    float sunlit_share;
    float emissivity;
    uint needs_sun_test;
    uint from_instance;
    float weight;
    float radiance;
    int orientation_bin;
    int cell;
    int orientation;
    uint uses_excess;
    float sif;
    uint sif_present;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
