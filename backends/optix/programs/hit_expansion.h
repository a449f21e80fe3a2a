// The closest hit of the running hit program expanded into the record every
// backend's closest-hit query returns, with the primitive numbered through
// the block's instance offsets (-1 when they were not uploaded).
#pragma once

#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/expand_hit.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "backends/optix/scene/mesh_sbt_data.h"

namespace orvik::optix::programs {

ORVIK_PROGRAM_HELPER ClosestHit expand_trace_hit(const LaunchBlock& block) {
    const MeshSbtData& mesh = record_data<MeshSbtData>();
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
    const std::int32_t* offsets = block_address<std::int32_t>(block, kBlockInstancePrimitiveOffsets);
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
    return record;
}

// True inside the programs of a boundary probe: a trace without closest hit
// (OptixBackwardTracer::boundaries_near), whose payload points to a
// BoundaryCrossingSet.
ORVIK_PROGRAM_HELPER bool boundary_probe() { return (optixGetRayFlags() & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0; }

// The any-hit of a boundary probe: notes the candidate when it is a medium
// boundary and passes on, so that the trace meets every candidate.
ORVIK_PROGRAM_HELPER void note_probe_candidate(const LaunchBlock& block) {
    const std::int32_t* media = block_address<std::int32_t>(block, kBlockMaterialMediumMap);
    const std::int32_t material = record_data<MeshSbtData>().material_id;
    if (media != nullptr && material >= 0 && material < block_value<std::int32_t>(block, kBlockMaterialCount) &&
        media[material] >= 0) {
        const ClosestHit hit = expand_trace_hit(block);
        note_crossing(*payload_pointer<BoundaryCrossingSet>(), media[material], hit.instance_index, hit.t,
                      hit.back_face != 0);
    }
    optixIgnoreIntersection();
}

}  // namespace orvik::optix::programs
