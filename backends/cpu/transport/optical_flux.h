// The CPU irradiance-map (flux) tracer: photons from the sun and the sky in
// chunks of 1,000,000 on one worker team, with private 64-bit column maps
// per worker merged once at the end.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/flux_result.h"
#include "core/field_program.h"
#include "core/progress_callback.h"
#include "core/requests/flux_photon.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Fills `result` with downwelling and upwelling power per column (the sun's
// and sky's spectral unit times world area), split into direct and diffuse
// downwelling when decompose is set, for a checked request (embree_modes.h
// runs the checks) over a built scene; `selection` is the field program the
// gate chose. In scenes with optical turbid media the result also holds absorption per column (grid, split by
// source), per triangle and medium (leaf), on instance 0 (terrain), and the
// escaped and incident power. Progress is called after each chunk
// with (photons done, num_photons, milliseconds). dispatch_seconds is the
// run time in seconds; pipeline_create_jit_seconds is 0.
void run_optical_flux(const FluxPhotonRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                      const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                      FluxResult& result);

}  // namespace orvik::embree
