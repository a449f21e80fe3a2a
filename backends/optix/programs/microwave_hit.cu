// The microwave closest hit: distance, the optical material, the world
// geometric normal turned against the ray and whether it was turned (the ray
// met the face's back), where the payload points.
#include <cmath>

#include "backends/optix/programs/microwave_launch.h"
#include "backends/optix/programs/program_api.h"
#include "backends/optix/scene/mesh_sbt_data.h"
#include "core/device/vec3.h"

using namespace orvik::optix::programs;
using orvik::Vec3f;

ORVIK_LAUNCH_PARAMS(MicrowaveLaunchParams);

namespace {

ORVIK_PROGRAM_HELPER Vec3f to_world(const float m[12], Vec3f p) {
    return Vec3f{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                 m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

}  // namespace

ORVIK_PROGRAM(__closesthit__mw_radiance) {
    const orvik::optix::MeshSbtData& mesh = record_data<orvik::optix::MeshSbtData>();
    const auto primitive = static_cast<std::int32_t>(optixGetPrimitiveIndex());
    const auto* indices = reinterpret_cast<const std::int32_t*>(mesh.indices) + 3 * primitive;
    const auto* vertices = reinterpret_cast<const float*>(mesh.vertices);
    float m[12];
    optixGetObjectToWorldTransformMatrix(m);
    // Edges transformed to the world, so any instance transform is exact.
    const Vec3f p0 = to_world(m, orvik::load_vec3(vertices + 3 * indices[0]));
    const Vec3f p1 = to_world(m, orvik::load_vec3(vertices + 3 * indices[1]));
    const Vec3f p2 = to_world(m, orvik::load_vec3(vertices + 3 * indices[2]));
    Vec3f n = orvik::cross(p1 - p0, p2 - p0);
    const float length = std::sqrt(orvik::dot(n, n));
    n = length > 0.0f ? n / length : Vec3f{0.0f, 0.0f, 1.0f};
    const float3 d = optixGetWorldRayDirection();
    const bool back_face = n.x * d.x + n.y * d.y + n.z * d.z > 0.0f;
    if (back_face) n = n * -1.0f;

    MicrowaveHit hit{};
    hit.t = optixGetRayTmax();
    hit.normal[0] = n.x;
    hit.normal[1] = n.y;
    hit.normal[2] = n.z;
    hit.material_id = mesh.material_id;
    hit.instance = static_cast<std::int32_t>(optixGetInstanceIndex());
    hit.hit = 1;
    hit.back_face = back_face ? 1 : 0;
    *payload_pointer<MicrowaveHit>() = hit;
}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__closesthit__mw_radiance));
