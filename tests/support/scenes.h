// Small test scenes built through SceneDescription, so that a C++ test gets
// the same tables (and, on a scene manager, the same accelerator) as Python
// does. Each function adds its meshes and instances to `scene` and returns
// the index of the first instance it added; none of them builds.
#pragma once

#include "core/scene/scene_description.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvik::test {

// The unit square in z = 0 as two triangles, normal +z.
inline const std::vector<Float3> kUnitQuad{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
inline const std::vector<Int3> kUnitQuadTriangles{{0, 1, 2}, {1, 3, 2}};

// A box's twelve triangles wound so that their right-handed normals point
// out of it (or into it with `inward`).
struct BoxMesh {
    std::vector<Float3> vertices;
    std::vector<Int3> indices;
};

inline BoxMesh box_mesh(Float3 lo, Float3 hi, bool inward = false) {
    BoxMesh mesh;
    const Float3 centre{0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            const int u = (axis + 1) % 3;
            const int v = (axis + 2) % 3;
            const float uu[4] = {lo[u], hi[u], hi[u], lo[u]};
            const float vv[4] = {lo[v], lo[v], hi[v], hi[v]};
            const auto base = static_cast<int32_t>(mesh.vertices.size());
            std::array<Float3, 4> q{};
            for (int k = 0; k < 4; ++k) {
                q[k][axis] = side ? hi[axis] : lo[axis];
                q[k][u] = uu[k];
                q[k][v] = vv[k];
                mesh.vertices.push_back(q[k]);
            }
            const float e1[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
            const float e2[3] = {q[2][0] - q[0][0], q[2][1] - q[0][1], q[2][2] - q[0][2]};
            const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
            float away = 0.0f;
            for (int k = 0; k < 3; ++k) away += n[k] * (q[0][k] - centre[k]);
            if ((away > 0.0f) != inward) {
                mesh.indices.push_back({base, base + 1, base + 2});
                mesh.indices.push_back({base, base + 2, base + 3});
            } else {
                mesh.indices.push_back({base, base + 2, base + 1});
                mesh.indices.push_back({base, base + 3, base + 2});
            }
        }
    }
    return mesh;
}

// A horizontal quad [0, size]^2 at height z, normal +z, two triangles.
inline int32_t add_ground_quad(SceneDescription& scene, float size, int32_t material_id, float z = 0.0f) {
    const uint32_t mesh = scene.add_mesh({{0, 0, z}, {size, 0, z}, {0, size, z}, {size, size, z}}, {},
                                         {{0, 1, 2}, {1, 3, 2}}, material_id, {});
    return scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 0, 1);
}

// `leaves` upward-facing triangles of side 0.1 on a regular grid over
// [0, size]^2 at heights cycling through 1, 1.5 and 2; one mesh, one instance.
inline int32_t add_leaf_canopy(SceneDescription& scene, int32_t leaves, float size, int32_t material_id) {
    std::vector<Float3> vertices;
    std::vector<Int3> indices;
    const auto per_row = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<float>(leaves))));
    const float step = size / static_cast<float>(per_row);
    for (int32_t i = 0; i < leaves; ++i) {
        const float x = (static_cast<float>(i % per_row) + 0.5f) * step;
        const float y = (static_cast<float>(i / per_row) + 0.5f) * step;
        const float z = 1.0f + 0.5f * static_cast<float>(i % 3);
        const auto base = static_cast<int32_t>(vertices.size());
        vertices.push_back({x, y, z});
        vertices.push_back({x + 0.1f, y, z});
        vertices.push_back({x, y + 0.1f, z});
        indices.push_back({base, base + 1, base + 2});
    }
    const uint32_t mesh = scene.add_mesh(std::move(vertices), {}, std::move(indices), material_id, {});
    return scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 0, 1);
}

// A closed box [lo, hi] with outward normals whose material fills it with a
// medium (the caller sets the media); one mesh, one instance.
inline int32_t add_turbid_box(SceneDescription& scene, Float3 lo, Float3 hi, int32_t material_id) {
    BoxMesh box = box_mesh(lo, hi);
    const uint32_t mesh = scene.add_mesh(std::move(box.vertices), {}, std::move(box.indices), material_id, {});
    return scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 0, 1);
}

// A height field z = amplitude sin(x) cos(y) over [0, size]^2 of cells x
// cells squares, two triangles each, facing up.
inline int32_t add_terrain(SceneDescription& scene, int32_t cells, float size, float amplitude, int32_t material_id) {
    std::vector<Float3> vertices;
    std::vector<Int3> indices;
    const float step = size / static_cast<float>(cells);
    for (int32_t j = 0; j <= cells; ++j) {
        for (int32_t i = 0; i <= cells; ++i) {
            const float x = static_cast<float>(i) * step;
            const float y = static_cast<float>(j) * step;
            vertices.push_back({x, y, amplitude * std::sin(x) * std::cos(y)});
        }
    }
    for (int32_t j = 0; j < cells; ++j) {
        for (int32_t i = 0; i < cells; ++i) {
            const int32_t v00 = j * (cells + 1) + i;
            const int32_t v10 = v00 + 1;
            const int32_t v01 = v00 + cells + 1;
            indices.push_back({v00, v10, v01});
            indices.push_back({v10, v01 + 1, v01});
        }
    }
    const uint32_t mesh = scene.add_mesh(std::move(vertices), {}, std::move(indices), material_id, {});
    return scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 0, 1);
}

// A closed box [lo, hi] whose walls face inward: light that starts inside
// never leaves it.
inline int32_t add_closed_cavity(SceneDescription& scene, Float3 lo, Float3 hi, int32_t material_id) {
    BoxMesh box = box_mesh(lo, hi, true);
    const uint32_t mesh = scene.add_mesh(std::move(box.vertices), {}, std::move(box.indices), material_id, {});
    return scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 0, 1);
}

}  // namespace orvik::test
