// The payload of both hit-group records of a mesh (a device interface):
// what the scene makes of a built mesh and the hit programs read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::optix {

struct MeshSbtData {
    std::uint64_t vertices;
    std::uint64_t normals;
    std::uint64_t texcoords;
    std::uint64_t indices;
    std::int32_t material_id;
    std::int32_t zero;
};
static_assert(sizeof(MeshSbtData) == 40, "MeshSbtData is 40 bytes");
static_assert(offsetof(MeshSbtData, material_id) == 32, "the material id follows the four addresses");

}  // namespace orvik::optix
