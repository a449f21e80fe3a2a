// A ray generation that probes the shared optical programs: per launch index
// one radiance trace whose payload points at that index's hit record, then
// one shadow trace whose first payload word it reports.
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "tests/backends/optix/emulation/programs/optical_probe_programs.h"

using namespace orvik::optix::programs;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__raygen__probe) {
    const unsigned i = optixGetLaunchIndex().x;
    const auto handle = block_value<OptixTraversableHandle>(params, orvik::test::kProbeHandle);
    const orvik::test::ProbeRay ray = block_address<orvik::test::ProbeRay>(params, orvik::test::kProbeRays)[i];
    auto* hits =
        const_cast<orvik::optix::PathHit*>(block_address<orvik::optix::PathHit>(params, orvik::test::kProbeHits));
    auto* blocked = const_cast<unsigned*>(block_address<unsigned>(params, orvik::test::kProbeBlocked));
    unsigned p0 = 0;
    unsigned p1 = 0;
    pointer_to_payload(&hits[i], p0, p1);
    optixTrace(handle, ray.origin, ray.direction, 0.0f, ray.tmax, 0.0f, 255, ray.flags, kRadianceRay, kRayTypes,
               kRadianceRay, p0, p1);
    unsigned shadow = 7;
    unsigned unused = 0;
    optixTrace(handle, ray.origin, ray.direction, 0.0f, ray.tmax, 0.0f, 255, OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT,
               kShadowRay, kRayTypes, kShadowRay, shadow, unused);
    blocked[i] = shadow;
}

ORVIK_PROGRAM_SET(ORVIK_PROGRAM_ENTRY(__raygen__probe));
