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

// Returns when a ray query can traverse an instance with this row-major 3x4
// transform (finite, with an invertible linear part); else throws
// std::invalid_argument "Vulkan: instance <index> transform is not finite
// and invertible".
void check_traversable_transform(uint64_t index, const float* transform);

// The inverse transpose of the linear part of a row-major 3x4 transform, as
// three rows (x, y, z, 0): a normal n maps to (row0 . n, row1 . n, row2 . n).
// Throws std::invalid_argument "Vulkan: instance transform has a singular
// linear component" when |det| <= 2^-23.
std::array<float, 12> instance_normal_matrix(const float* transform);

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
// Packs meshes and instances (instance_normal_matrix's refusal of singular
// transforms).
OpticalGeometryRecords pack_optical_geometry(std::span<const MeshTable> meshes,
                                             std::span<const InstanceRecord> instances);
// The same over the geometry of the scene's last build.
OpticalGeometryRecords pack_optical_geometry(const SceneTables& tables);

}  // namespace orvik::vulkan
