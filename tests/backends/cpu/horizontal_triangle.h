// The mesh of the stand-in-tracer tests: one horizontal triangle, normal +z.
#pragma once

#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik::test {

struct HorizontalTriangle {
    float vertices[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    std::int32_t indices[3] = {0, 1, 2};

    // Returns its mesh table, valid while this object lives.
    MeshTable table() const {
        MeshTable mesh;
        mesh.vertices = vertices;
        mesh.indices = indices;
        mesh.vertex_count = 3;
        mesh.triangle_count = 1;
        return mesh;
    }
};

}  // namespace orvik::test
