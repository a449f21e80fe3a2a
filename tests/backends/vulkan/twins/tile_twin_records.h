// Case and result records of the repetition, fluorescence and running-tally
// twins, read by C++ and GLSL alike.
#ifndef ORVIK_TESTS_TILE_TWIN_RECORDS_H
#define ORVIK_TESTS_TILE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

struct TileCase {
    vec4 origin;
    vec4 direction;
    float scene_x_size;
    float scene_y_size;
    float bottom;  // SceneHeights
    float top;
    int region_depth;
    int axis;  // of wrap_into_tile
    int num_repetitions;
    float z_top;
    int wraps_made;  // of next_wrap_wall
    uint unused[3];
};

struct TileResult {
    vec4 wrapped;  // wrap_into_tile
    vec4 moved;    // move_into_tile
    vec4 kept;     // keep_in_tile
    vec4 entered;  // enter_repetitive_tile
    float wall;    // tile_wall_ahead, both forms
    int wall_axis;
    float escaped_wall;
    int escaped_axis;
    uint clear;  // clear_of_scene
    float next_wall;  // next_wrap_wall
    int next_axis;
    uint stopped;  // wraps_stopped
};

// primitive_fluorescence at a primitive, band and face, over the view's
// sided spectra (binding 6) and material tables (bindings 2 to 5).
struct FluorescenceCase {
    int param_count;
    int field_count;
    int sided_count;
    int sif_bands;
    int n_primitives;
    int source_index;
    int absorption_partition_field;
    int fluorescence_yield_field;
    int sif_normal_field;
    int sif_reverse_field;
    int global_primitive_id;
    int primitive_id;
    int band;
    uint back_face;
    uint unused[2];
};

struct FluorescenceResult {
    float normal_face;
    float reverse_face;
    float value;
    int source;
    uint valid;
    uint unused[3];
};

// One element's samples, running_tally_add in order.
const uint kTallySamples = 40u;

struct TallyCase {
    float samples[kTallySamples];
    int count;
    uint unused[3];
};

struct TallyResult {
    float mean;
    float squared_deviations;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
