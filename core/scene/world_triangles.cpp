/*
 * Flattens instanced meshes into one list of world-space triangles. collect_world_triangles walks
 * the instances and calls world_triangle for each triangle of the instance's mesh, so a mesh
 * placed twice yields two sets of records. A record's position in the list is its global primitive
 * number.
 */
#include "core/scene/world_triangles.h"

#include <cmath>

namespace orvik {

WorldTriangle world_triangle(const SceneMesh& mesh, const Transform3x4& transform, int32_t instance_index,
                             size_t triangle) {
    const Int3& tri = mesh.indices[triangle];
    const bool has_uv = !mesh.texcoords.empty();
    WorldTriangle w{};
    w.vertex0 = transform_point(transform, mesh.vertices[static_cast<size_t>(tri[0])]);
    w.vertex1 = transform_point(transform, mesh.vertices[static_cast<size_t>(tri[1])]);
    w.vertex2 = transform_point(transform, mesh.vertices[static_cast<size_t>(tri[2])]);
    // Edges come from the placed vertices, so normal and area include any scaling in the
    // transform. Edges (2, 0, 0) and (0, 3, 0) give c = (0, 0, 6), normal (0, 0, 1) and area 3.
    const float e1[3] = {w.vertex1[0] - w.vertex0[0], w.vertex1[1] - w.vertex0[1], w.vertex1[2] - w.vertex0[2]};
    const float e2[3] = {w.vertex2[0] - w.vertex0[0], w.vertex2[1] - w.vertex0[1], w.vertex2[2] - w.vertex0[2]};
    const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    // Below 1e-20 the direction of the cross product is noise.
    w.normal = length > 1e-20f ? Float3{c[0] / length, c[1] / length, c[2] / length} : Float3{0, 0, 1};
    w.area = 0.5f * length;
    // Texture coordinates share the vertex indices, so a mesh that has them needs one per vertex.
    if (has_uv) {
        w.uv0 = mesh.texcoords[static_cast<size_t>(tri[0])];
        w.uv1 = mesh.texcoords[static_cast<size_t>(tri[1])];
        w.uv2 = mesh.texcoords[static_cast<size_t>(tri[2])];
    }
    w.material_id = mesh.material_id;
    w.instance_index = instance_index;
    w.triangle_index = static_cast<int32_t>(triangle);
    w.has_texcoords = has_uv ? 1 : 0;
    return w;
}

std::vector<WorldTriangle> collect_world_triangles(const SceneGeometry& geometry) {
    std::vector<WorldTriangle> out;
    out.reserve(geometry.n_primitives());
    for (size_t i = 0; i < geometry.instance_count(); ++i) {
        const SceneInstance& instance = geometry.instances()[i];
        const SceneMesh& mesh = geometry.meshes()[static_cast<size_t>(instance.mesh_id)];
        // Instances of 2 and 3 triangles fill positions 0-1 and 2-4; triangle_index restarts at 0
        // for the second.
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            out.push_back(world_triangle(mesh, instance.transform, static_cast<int32_t>(i), t));
        }
    }
    return out;
}

}  // namespace orvik
