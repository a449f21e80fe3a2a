// The push block, bindings and instance record of turbid_leaf_rrt.spv, the
// leaf reverse transfer for caller-supplied samples. Read by C++ and GLSL
// alike (core/device/shared_record.h).
//
// A workgroup takes whole (sample, band) pairs, the pair being sample *
// n_bands + band: LEAF_RRT_GROUP / lanes of them, each on `lanes`
// neighbouring lanes, lane i of a pair taking its rays i, i + lanes, ... of
// one part (LEAF_RRT_PART_RAYS rays) of the pair. The groups of part p come
// after all those of part p - 1, and no pass holds two parts: the parts of a
// pair add to its outputs in part order, whichever groups run first.
#ifndef ORVIK_SHADERS_SHARED_TURBID_LEAF_RRT_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_LEAF_RRT_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

#define LEAF_RRT_GROUP 64
#define LEAF_RRT_MAX_BANDS 128
// The lanes of one pair, for rays_per_sample rays.
#define LEAF_RRT_LANES_PER_PAIR(rays) ((rays) < uint(LEAF_RRT_GROUP) ? (rays) : uint(LEAF_RRT_GROUP))
// The rays of one part of a pair: four per lane.
#define LEAF_RRT_PART_RAYS 256
// Binding 0 is the top level; 1 to 40 are storage buffers, the last the query
// counter of the benchmarks' counting variant (lib/query_count.glsl).
#define LEAF_RRT_BINDING_COUNT 41

#define LEAF_RRT_BINDING_POSITIONS 1
#define LEAF_RRT_BINDING_NORMALS 2
#define LEAF_RRT_BINDING_TRIANGLES 3
#define LEAF_RRT_BINDING_MESHES 4
#define LEAF_RRT_BINDING_INSTANCES 5
#define LEAF_RRT_BINDING_MATERIALS 6
#define LEAF_RRT_BINDING_SPECTRAL 7
#define LEAF_RRT_BINDING_MEDIA 8
#define LEAF_RRT_BINDING_MEDIUM_INDICES 9
#define LEAF_RRT_BINDING_SAMPLE_POSITIONS 10
#define LEAF_RRT_BINDING_SAMPLE_NORMALS 11
#define LEAF_RRT_BINDING_SAMPLE_MEDIA 12
#define LEAF_RRT_BINDING_SAMPLE_INSTANCES 13
#define LEAF_RRT_BINDING_ACTIVE_OFFSETS 14
#define LEAF_RRT_BINDING_ACTIVE_MEDIA 15
#define LEAF_RRT_BINDING_ACTIVE_INSTANCES 16
#define LEAF_RRT_BINDING_MEDIUM_REFLECTANCE 17
#define LEAF_RRT_BINDING_MEDIUM_BACK_REFLECTANCE 18
#define LEAF_RRT_BINDING_MEDIUM_TRANSMITTANCE 19
#define LEAF_RRT_BINDING_SUN 20
#define LEAF_RRT_BINDING_SKY 21
#define LEAF_RRT_BINDING_SKY_TABLE 22
#define LEAF_RRT_BINDING_TOP 23
#define LEAF_RRT_BINDING_BOTTOM 24
#define LEAF_RRT_BINDING_DIRECT_TOP 25
#define LEAF_RRT_BINDING_DIRECT_BOTTOM 26
#define LEAF_RRT_BINDING_SUNLIT 27
#define LEAF_RRT_BINDING_INSTANCE_LW_RADIANCE 28
#define LEAF_RRT_BINDING_INSTANCE_EMISSIVITY 29
#define LEAF_RRT_BINDING_TEMPERATURES 30
#define LEAF_RRT_BINDING_EMISSIVITIES 31
#define LEAF_RRT_BINDING_TEXCOORDS 32
#define LEAF_RRT_BINDING_PROPERTY_FIELDS 33
#define LEAF_RRT_BINDING_SURFACE_CLOSURES 34
#define LEAF_RRT_BINDING_THERMAL_CLOSURES 35
#define LEAF_RRT_BINDING_TEXTURES 36
#define LEAF_RRT_BINDING_TEXELS 37
#define LEAF_RRT_BINDING_TEXTURE_WAVELENGTHS 38
// One word: the OR of the rays' failure bits (core/transport_failure.h).
#define LEAF_RRT_BINDING_STATUS 39
#define LEAF_RRT_BINDING_QUERY_COUNT 40

struct TurbidLeafRrtPushConstants {
    uint n_samples;
    uint n_bands;
    uint rays_per_sample;
    uint max_depth;
    uint n_media;           // length of medium_reflectance / n_bands
    uint material_count;    // SceneMaterial records
    uint sky_table_count;   // values of the directional sky table, 0 when absent
    uint sky_table_on;      // 1 when the directional sky table is given
    float sun_x;            // unit, towards the sun
    float sun_y;
    float sun_z;
    uint groups_x;          // workgroups along x: the group is y * groups_x + x
    uint thermal_mode;      // 0 or 1
    uint seed;
    uint num_repetitions;   // 0 when the scene does not repeat
    uint spectral_count;    // spectral parameters; the band wavelengths follow
    float scene_x_size;
    float scene_y_size;
    uint first_group;       // the pass's first workgroup of the call
    float bottom_height;    // the scene's geometry lies between these heights (world z)
    float top_height;
};

// An instance as the program reads it: the normal matrix (inverse transpose
// of the transform's 3x3 part) as three rows with w = 0, its mesh and the
// global index of its first primitive.
struct LeafRrtInstanceRecord {
    vec4 normal_rows[3];
    uint mesh_id;
    uint first_primitive;
    uint unused[2];
};

#ifdef __cplusplus
static_assert(sizeof(TurbidLeafRrtPushConstants) == 84 && sizeof(LeafRrtInstanceRecord) == 64);
static_assert(offsetof(TurbidLeafRrtPushConstants, sun_x) == 32 &&
              offsetof(TurbidLeafRrtPushConstants, groups_x) == 44 &&
              offsetof(TurbidLeafRrtPushConstants, seed) == 52 &&
              offsetof(TurbidLeafRrtPushConstants, spectral_count) == 60 &&
              offsetof(TurbidLeafRrtPushConstants, scene_y_size) == 68 &&
              offsetof(TurbidLeafRrtPushConstants, first_group) == 72 &&
              offsetof(TurbidLeafRrtPushConstants, top_height) == 80);
static_assert(offsetof(LeafRrtInstanceRecord, mesh_id) == 48 && offsetof(LeafRrtInstanceRecord, first_primitive) == 52);
}  // namespace orvik::vulkan
#endif

#endif
