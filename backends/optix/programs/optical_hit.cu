// The hit programs every optical pipeline links: the radiance closest hit
// expands the hit into the per-path record the trace's payload points to
// (as every backend's closest-hit query does); the shadow closest hit marks
// the ray blocked; the any-hit of the radiance rays passes over a medium
// boundary met within the start offset of the ray, so that a ray started on
// a boundary does not find that boundary again (only the traces that ask for
// it run it; the others disable it); a trace without closest hit is a probe
// for the boundaries around a crossing, whose any-hit notes each of them.
#include "backends/optix/programs/hit_expansion.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "backends/optix/scene/mesh_sbt_data.h"
#include "core/device/constants.h"

using orvik::optix::MeshSbtData;
using orvik::optix::programs::LaunchBlock;

ORVIK_LAUNCH_PARAMS(LaunchBlock);

ORVIK_PROGRAM(__closesthit__radiance) {
    *orvik::optix::programs::payload_pointer<orvik::optix::PathHit>() =
        orvik::optix::programs::expand_trace_hit(params);
}

ORVIK_PROGRAM(__closesthit__shadow) { optixSetPayload_0(1); }

ORVIK_PROGRAM(__anyhit__medium_boundary) {
    using namespace orvik::optix::programs;
    if (boundary_probe()) {
        note_probe_candidate(params);
        return;
    }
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
