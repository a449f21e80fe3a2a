// The hit programs every optical pipeline links: the radiance closest hit
// expands the hit into the per-path record the trace's payload points to
// (as every backend's closest-hit query does); the shadow closest hit marks
// the ray blocked; the any-hit of the radiance rays passes over a medium
// boundary met within the start offset of the ray, so that a ray started on
// a boundary does not find that boundary again.
#include "core/shading/expand_hit.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "backends/optix/scene/mesh_sbt_data.h"
#include "core/device/constants.h"

using orvik::optix::MeshSbtData;
using orvik::optix::programs::LaunchBlock;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__closesthit__radiance) {
    using namespace orvik;
    const MeshSbtData& mesh = optix::programs::record_data<MeshSbtData>();
    const auto primitive = static_cast<std::int32_t>(optixGetPrimitiveIndex());
    const auto* indices = reinterpret_cast<const std::int32_t*>(mesh.indices);
    const auto* vertices = reinterpret_cast<const float*>(mesh.vertices);

    MeshTable table;
    table.vertices = vertices;
    table.normals = reinterpret_cast<const float*>(mesh.normals);
    table.texcoords = reinterpret_cast<const float*>(mesh.texcoords);
    table.indices = indices;
    table.triangle_count = primitive + 1;
    table.material_id = mesh.material_id;
    InstanceRecord instance;
    optixGetObjectToWorldTransformMatrix(instance.transform);
    instance.material_id = mesh.material_id;
    const unsigned int instance_index = optixGetInstanceIndex();
    const std::int32_t* offsets =
        optix::programs::block_address<std::int32_t>(params, optix::programs::kBlockInstancePrimitiveOffsets);
    instance.first_primitive = offsets != nullptr ? offsets[instance_index] : 0;

    PreliminaryHit hit;
    hit.t = optixGetRayTmax();
    hit.primitive = primitive;
    hit.instance = 0;  // the one-entry table above
    const float2 uv = optixGetTriangleBarycentrics();
    hit.u = uv.x;
    hit.v = uv.y;
    const std::int32_t* tri = indices + 3 * primitive;
    const Vec3f p0 = load_vec3(vertices + 3 * tri[0]);
    store_vec3(cross(load_vec3(vertices + 3 * tri[1]) - p0, load_vec3(vertices + 3 * tri[2]) - p0), hit.ng);

    const float3 o = optixGetWorldRayOrigin();
    const float3 d = optixGetWorldRayDirection();
    const HitTables tables{&table, 1, &instance, 1};
    ClosestHit record = expand_hit(tables, hit, Vec3f{o.x, o.y, o.z}, Vec3f{d.x, d.y, d.z}, 0.0f);
    record.instance_index = static_cast<std::int32_t>(instance_index);
    if (offsets == nullptr) record.global_primitive_id = -1;  // no primitive numbering uploaded
    *optix::programs::payload_pointer<optix::PathHit>() = record;
}

ORVIK_PROGRAM(__closesthit__shadow) { optixSetPayload_0(1); }

ORVIK_PROGRAM(__anyhit__medium_boundary) {
    using namespace orvik::optix::programs;
    if (!(optixGetRayTmax() < orvik::kRayStepOff)) return;
    const std::int32_t* media = block_address<std::int32_t>(params, kBlockMaterialMediumMap);
    if (media == nullptr) return;
    const std::int32_t material = record_data<MeshSbtData>().material_id;
    if (material >= 0 && material < block_value<std::int32_t>(params, kBlockMaterialCount) && media[material] >= 0) {
        optixIgnoreIntersection();
    }
}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__closesthit__radiance), ORVIK_PROGRAM_ENTRY(__closesthit__shadow),
                  ORVIK_PROGRAM_ENTRY(__anyhit__medium_boundary));
