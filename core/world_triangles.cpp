/*
 * Flattens an instanced scene into one list of world-space triangles. Instances are walked in
 * order and, within each, the triangles of its mesh in order, so a mesh placed twice contributes
 * its triangles twice, each time under a different transform. Every record carries its instance
 * and triangle index, which lets a consumer trace it back to the scene.
 */
#include "core/world_triangles.h"

#include <cmath>

namespace orvik {

std::vector<WorldTriangle> collect_world_triangles(const SceneGeometry& geometry) {
    std::vector<WorldTriangle> out;
    out.reserve(geometry.n_primitives());
    for (size_t i = 0; i < geometry.instance_count(); ++i) {
        const SceneInstance& instance = geometry.instances()[i];
        const SceneMesh& mesh = geometry.meshes()[static_cast<size_t>(instance.mesh_id)];
        const bool has_uv = !mesh.texcoords.empty();
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            const Int3& tri = mesh.indices[t];
            // The braces give the uv fields a defined value for meshes without texcoords, which
            // never assign them below.
            WorldTriangle w{};
            w.vertex0 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(tri[0])]);
            w.vertex1 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(tri[1])]);
            w.vertex2 = transform_point(instance.transform, mesh.vertices[static_cast<size_t>(tri[2])]);
            const float e1[3] = {w.vertex1[0] - w.vertex0[0], w.vertex1[1] - w.vertex0[1], w.vertex1[2] - w.vertex0[2]};
            const float e2[3] = {w.vertex2[0] - w.vertex0[0], w.vertex2[1] - w.vertex0[1], w.vertex2[2] - w.vertex0[2]};
            const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
            // The cross product's length is twice the area: edges (2,0,0) and (0,3,0) give c =
            // (0,0,6), length 6, area 3, normal (0,0,1).
            const float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            // Below 1e-20 the direction of the cross product is noise.
            w.normal = length > 1e-20f ? Float3{c[0] / length, c[1] / length, c[2] / length} : Float3{0, 0, 1};
            // A degenerate triangle is kept, with the +Z normal and a near-zero area, so no index
            // is skipped.
            w.area = 0.5f * length;
            if (has_uv) {
                w.uv0 = mesh.texcoords[static_cast<size_t>(tri[0])];
                w.uv1 = mesh.texcoords[static_cast<size_t>(tri[1])];
                w.uv2 = mesh.texcoords[static_cast<size_t>(tri[2])];
            }
            w.material_id = mesh.material_id;
            w.instance_index = static_cast<int32_t>(i);
            w.triangle_index = static_cast<int32_t>(t);
            w.has_texcoords = has_uv ? 1 : 0;
            out.push_back(w);
        }
    }
    return out;
}

}  // namespace orvik
