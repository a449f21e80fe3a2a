// The instanced geometry as a flat list of world-space triangles, in global
// primitive order: instances in the order they were added, each instance's
// triangles in mesh order.
#pragma once

#include "core/scene/geometry.h"

#include <cstdint>
#include <vector>

namespace orvik {

struct WorldTriangle {
    Float3 vertex0, vertex1, vertex2;  // world space
    Float3 normal;     // unit cross(v1 - v0, v2 - v0); (0, 0, 1) for a degenerate triangle
    Float2 uv0, uv1, uv2;  // zero without texture coordinates
    float area;        // world units squared
    int32_t material_id;
    int32_t instance_index;
    int32_t triangle_index;  // within its mesh
    uint8_t has_texcoords;
};

// Returns p placed by the row-major 3x4 transform.
inline Float3 transform_point(const Transform3x4& m, const Float3& p) {
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
            m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
}

// Returns the record of triangle `triangle` of `mesh` placed by `transform`.
WorldTriangle world_triangle(const SceneMesh& mesh, const Transform3x4& transform, int32_t instance_index,
                             size_t triangle);

// Returns one record per primitive of the geometry (n_primitives() records).
std::vector<WorldTriangle> collect_world_triangles(const SceneGeometry& geometry);

}  // namespace orvik
