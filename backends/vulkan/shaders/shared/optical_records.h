// The scene as the ray-query programs read it beside the acceleration
// structure: one record per mesh, per instance and per material. Read by C++
// and GLSL alike (core/device/shared_record.h).
#ifndef ORVIK_SHADERS_SHARED_OPTICAL_RECORDS_H
#define ORVIK_SHADERS_SHARED_OPTICAL_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan {
using glsl::uint;
using glsl::vec4;
#endif

// Where a mesh's rows start in the concatenated position (float4 per
// vertex), normal (float4 per vertex) and triangle (uint4 per triangle)
// arrays; triangles hold mesh-local vertex indices. first_normal is -1 for a
// mesh whose hits shade with the geometric normal (no normals, or face
// normals).
struct OpticalMeshRecord {
    int first_vertex;
    int first_normal;
    int first_triangle;
    int material_id;
};

// The instance's normal matrix (inverse transpose of the transform's 3x3
// part) as three rows with w = 0, and its mesh.
struct OpticalInstanceRecord {
    vec4 normal_rows[3];
    uint mesh_id;
    uint unused[3];
};

// A SceneMaterial as the programs read it.
struct BackwardOpticalMaterialRecord {
    int type;
    int spectral_offset;
    int parameter_slot_count;
    int closure_index;
    float params[8];
    uint surface_model_id;
    uint unused[3];
};

#ifdef __cplusplus
static_assert(sizeof(OpticalMeshRecord) == 16 && sizeof(OpticalInstanceRecord) == 64 &&
              sizeof(BackwardOpticalMaterialRecord) == 64);
}  // namespace orvik::vulkan
#endif

#endif
