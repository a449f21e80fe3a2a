// A host-compiled program set for the emulator tests: a ray generation that
// traces one ray per launch index, one that only counts its launch indices,
// and closest-hit, any-hit and miss programs that report what they saw.
#include "backends/optix/emulation/kernel_host.h"
#include "backends/optix/emulation/program_set.h"
#include "backends/optix/optix_api/device_calls.h"
#include "tests/backends/optix/emulation/programs/quad_scene_programs.h"

namespace orvik::test {
namespace {

// Each host thread has its own copy, and launch_params() returns the calling thread's, so
// parameters written on one thread are not seen by programs running on another.
thread_local QuadSceneParams params;

void* launch_params() { return &params; }

const RecordData& record() { return *static_cast<const RecordData*>(optixGetSbtDataPointer()); }

void raygen_trace() {
    const unsigned i = optixGetLaunchIndex().x;
    const QuadRay ray = params.rays[i];
    unsigned kind = 0;
    unsigned unused = 0;
    // The ray type is the SBT offset with a stride of 2, so type 1 on geometry index 1 adds 1 + 2
    // * 1 = 3 to the instance's offset; both types share miss record 0.
    optixTrace(params.handle, ray.origin, ray.direction, 0.0f, 1e16f, 0.0f, ray.mask, OPTIX_RAY_FLAG_NONE, ray.ray_type,
               2, 0, kind, unused);
    params.results[i].kind = kind;
}

void raygen_count() {
    const uint3 index = optixGetLaunchIndex();
    const uint3 size = optixGetLaunchDimensions();
    // x runs fastest: in a 4 x 3 x 2 launch, index (1, 2, 1) counts in slot (1 * 3 + 2) * 4 + 1 =
    // 21.
    atomicAdd(&params.launch_counts[(index.z * size.y + index.y) * size.x + index.x], 1u);
}

void closest_hit() {
    QuadResult& r = params.results[optixGetLaunchIndex().x];
    const float2 uv = optixGetTriangleBarycentrics();
    r.instance_id = optixGetInstanceId();
    r.primitive = optixGetPrimitiveIndex();
    r.u = uv.x;
    r.v = uv.y;
    // In a closest-hit program the ray's tmax is the distance of the accepted hit.
    r.t = optixGetRayTmax();
    r.record_tag = record().tag;
    float transform[12];
    optixGetObjectToWorldTransformMatrix(transform);
    // The matrix is 3 x 4 by rows, so element 11 ends the z row.
    r.instance_z = transform[11];
    optixSetPayload_0(1);
}

void any_hit_count() {
    ++params.results[optixGetLaunchIndex().x].any_hit_calls;
    // Ignoring keeps the candidate from being accepted, so traversal goes on and the ray ends in
    // miss().
    optixIgnoreIntersection();
}

void miss() {
    params.results[optixGetLaunchIndex().x].record_tag = record().tag;
    optixSetPayload_0(2);
}

const emulation::ProgramSetRegistrar registrar(emulation::ProgramSet{
    ORVIK_PROGRAM_SET_NAME,
    ORVIK_PROGRAM_SET_IDENTITY,
    {{"__raygen__trace", &raygen_trace},
     {"__raygen__count", &raygen_count},
     {"__closesthit__report", &closest_hit},
     {"__anyhit__count", &any_hit_count},
     {"__miss__report", &miss}},
    "params",
    &launch_params,
    sizeof params,
});

}  // namespace
}  // namespace orvik::test
