// A horizontal triangle placed twice, as plain scene tables for per-sample
// code run with a stand-in tracer: instance 1 starts at global primitive 1.
#pragma once

#include "core/scene/scene_tables.h"

#include <cstdint>

namespace orvik::test {

struct PlacedTriangles {
    const float vertices[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    const int32_t indices[3] = {0, 1, 2};
    MeshTable mesh;
    InstanceRecord instances[2];
    SceneTables tables;

    PlacedTriangles() {
        mesh.vertices = vertices;
        mesh.indices = indices;
        mesh.vertex_count = 3;
        mesh.triangle_count = 1;
        instances[1].first_primitive = 1;
        tables.meshes = &mesh;
        tables.mesh_count = 1;
        tables.instances = instances;
        tables.instance_count = 2;
    }
    // The tables point into the object itself.
    PlacedTriangles(const PlacedTriangles&) = delete;
    PlacedTriangles& operator=(const PlacedTriangles&) = delete;
};

}  // namespace orvik::test
