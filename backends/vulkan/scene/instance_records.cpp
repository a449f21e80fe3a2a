/*
 * Flattens a scene's mesh and instance tables into the arrays that the ray-query programs index.
 * The mesh pass appends rows and notes where each mesh begins; the instance pass then adds the
 * normal rows, mesh id and first primitive of each instance. An instance names its mesh by id, so
 * the mesh records must keep the order of the mesh table.
 */
#include "backends/vulkan/scene/instance_records.h"

#include "core/scene/instance_transform.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik::vulkan {

// The bound itself is refused: 16777215 instances pass, 16777216 throw.
void check_top_level_instance_count(uint64_t count) {
    if (count >= kMaxTopLevelInstances) {
        throw std::overflow_error("Vulkan instance count " + std::to_string(count) + " exceeds native device indexing");
    }
}

void pack_optical_meshes(std::span<const MeshTable> meshes, OpticalGeometryRecords& r) {
    for (const MeshTable& m : meshes) {
        // -1: the hits shade with the geometric normal, as the CPU's do for a
        // mesh without normals or with face normals.
        const bool interpolated = m.normals != nullptr && !m.face_normals;
        // Bases are the array sizes before this mesh is appended: after a first mesh of 4
        // vertices, the next one starts at position 4. Triangle indices stay mesh-local, so a
        // reader adds the base.
        r.meshes.push_back({static_cast<int32_t>(r.positions.size()),
                            interpolated ? static_cast<int32_t>(r.normals.size()) : -1,
                            static_cast<int32_t>(r.triangles.size()), m.material_id});
        // A vertex gets a row in all three arrays even where the mesh lacks normals or texcoords.
        // Otherwise the position base would no longer find the texcoords, which have no base of
        // their own.
        for (int32_t k = 0; k < m.vertex_count; ++k) {
            const float* p = m.vertices + 3 * k;
            r.positions.push_back({p[0], p[1], p[2], 1.0f});
            const float* n = m.normals ? m.normals + 3 * k : nullptr;
            r.normals.push_back(n ? glsl::vec4{n[0], n[1], n[2], 0.0f} : glsl::vec4{0, 0, 0, 0});
            const float* uv = m.texcoords ? m.texcoords + 2 * k : nullptr;
            r.texcoords.push_back(uv ? glsl::vec4{uv[0], uv[1], 1, 0} : glsl::vec4{0, 0, 0, 0});
        }
        for (int32_t k = 0; k < m.triangle_count; ++k) {
            const int32_t* t = m.indices + 3 * k;
            r.triangles.push_back(
                {static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]), static_cast<uint32_t>(t[2]), 0});
        }
    }
}

OpticalGeometryRecords pack_optical_geometry(std::span<const MeshTable> meshes,
                                             std::span<const InstanceRecord> instances) {
    OpticalGeometryRecords r;
    pack_optical_meshes(meshes, r);
    for (const InstanceRecord& instance : instances) {
        const std::array<float, 12> rows = normal_matrix(instance.transform);
        OpticalInstanceRecord record{};
        for (int row = 0; row < 3; ++row) {
            // The 12 floats are three rows of four, so row 1 takes elements 4 to 7.
            record.normal_rows[row] = {rows[4 * row], rows[4 * row + 1], rows[4 * row + 2], rows[4 * row + 3]};
        }
        record.mesh_id = static_cast<uint32_t>(instance.mesh_id);
        r.instances.push_back(record);
        r.instance_primitive_offsets.push_back(instance.first_primitive);
    }
    return r;
}

OpticalGeometryRecords pack_optical_geometry(const SceneTables& tables) {
    return pack_optical_geometry(
        std::span<const MeshTable>(tables.meshes, static_cast<size_t>(tables.mesh_count)),
        std::span<const InstanceRecord>(tables.instances, static_cast<size_t>(tables.instance_count)));
}

}  // namespace orvik::vulkan
