#include "backends/vulkan/scene/instance_records.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik::vulkan {

void check_top_level_instance_count(uint64_t count) {
    if (count >= kMaxTopLevelInstances) {
        throw std::overflow_error("Vulkan instance count " + std::to_string(count) + " exceeds native device indexing");
    }
}

void check_traversable_transform(uint64_t index, const float* t) {
    bool finite = true;
    for (int k = 0; k < 12; ++k) finite = finite && std::isfinite(t[k]);
    const double det = double{t[0]} * (double{t[5]} * t[10] - double{t[6]} * t[9]) -
                       double{t[1]} * (double{t[4]} * t[10] - double{t[6]} * t[8]) +
                       double{t[2]} * (double{t[4]} * t[9] - double{t[5]} * t[8]);
    if (!finite || det == 0.0) {
        throw std::invalid_argument("Vulkan: instance " + std::to_string(index) +
                                    " transform is not finite and invertible");
    }
}

std::array<float, 12> instance_normal_matrix(const float* t) {
    const float m00 = t[0], m01 = t[1], m02 = t[2];
    const float m10 = t[4], m11 = t[5], m12 = t[6];
    const float m20 = t[8], m21 = t[9], m22 = t[10];
    const float c00 = m11 * m22 - m12 * m21, c01 = m12 * m20 - m10 * m22, c02 = m10 * m21 - m11 * m20;
    const float c10 = m02 * m21 - m01 * m22, c11 = m00 * m22 - m02 * m20, c12 = m01 * m20 - m00 * m21;
    const float c20 = m01 * m12 - m02 * m11, c21 = m02 * m10 - m00 * m12, c22 = m00 * m11 - m01 * m10;
    const float det = m00 * c00 + m01 * c01 + m02 * c02;
    // NaN fails the comparison too, and is refused with the singular ones.
    if (!(std::fabs(det) > 0x1p-23f)) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    const float s = 1.0f / det;
    return {s * c00, s * c01, s * c02, 0.0f, s * c10, s * c11, s * c12, 0.0f, s * c20, s * c21, s * c22, 0.0f};
}

void pack_optical_meshes(std::span<const MeshTable> meshes, OpticalGeometryRecords& r) {
    for (const MeshTable& m : meshes) {
        r.meshes.push_back({static_cast<int32_t>(r.positions.size()), static_cast<int32_t>(r.normals.size()),
                            static_cast<int32_t>(r.triangles.size()), m.material_id});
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
        const std::array<float, 12> rows = instance_normal_matrix(instance.transform);
        OpticalInstanceRecord record{};
        for (int row = 0; row < 3; ++row) {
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
