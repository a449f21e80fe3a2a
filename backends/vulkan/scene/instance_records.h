// Per-instance records the Vulkan programs and the hit expansion read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "backends/vulkan/shaders/shared/optical_records.h"
#include "core/scene/scene_tables.h"

namespace orvik::vulkan {

// Custom indices of top-level instance records have 24 bits.
inline constexpr uint64_t kMaxTopLevelInstances = uint64_t{1} << 24;

// Returns when count instances can be numbered by the top level; else throws
// std::overflow_error "Vulkan instance count <count> exceeds native device
// indexing".
void check_top_level_instance_count(uint64_t count);

// The geometry as the ray-query programs read it beside the acceleration
// structure: the meshes' rows concatenated, one record per mesh and per
// instance, and the instance primitive offsets.
struct OpticalGeometryRecords {
    std::vector<glsl::vec4> positions;  // x, y, z, 1 per vertex
    std::vector<glsl::vec4> normals;    // x, y, z, 0 per vertex (zero when the mesh has none)
    std::vector<glsl::vec4> texcoords;  // u, v, 1, 0 per vertex; zero when the mesh has none
    std::vector<glsl::uvec4> triangles;  // mesh-local vertex indices, 0
    std::vector<OpticalMeshRecord> meshes;
    std::vector<OpticalInstanceRecord> instances;
    std::vector<int32_t> instance_primitive_offsets;  // one per instance
};

// Appends the meshes' rows and records (no instance records).
void pack_optical_meshes(std::span<const MeshTable> meshes, OpticalGeometryRecords& records);
// Packs meshes and instances (the normal rows of an instance that
// transform_fault refuses are zero: the scene check refuses it before a run).
OpticalGeometryRecords pack_optical_geometry(std::span<const MeshTable> meshes,
                                             std::span<const InstanceRecord> instances);
// The same over the geometry of the scene's last build.
OpticalGeometryRecords pack_optical_geometry(const SceneTables& tables);

}  // namespace orvik::vulkan
