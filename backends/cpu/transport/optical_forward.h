// The CPU forward (photon) tracer of fPAR grids, per-leaf absorption,
// terrain absorption, albedo and BRF: photons from the sun and the sky in
// chunks of 1,000,000 on one worker team, private 64-bit tallies per worker
// merged once at the end.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/optical_forward_result.h"
#include "core/field_program.h"
#include "core/progress_callback.h"
#include "core/requests/forward_photon.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Fills `result` with absorbed power (the sun's and sky's spectral unit times
// world area) per layered grid cell, per leaf (with per_leaf), on the terrain
// instance (terrain_instance_id >= 0), and with num_brf_dirs > 0 the power
// reflected towards each direction and the albedo (power escaping upwards),
// for a checked request (embree_modes.h runs the checks) over a built scene;
// `selection` is the field program the gate chose. In scenes with optical
// turbid media the result also holds grid_direct, grid_diffuse, escaped and
// incident, and leaf gains one row per medium. No photon is traced when
// num_photons < 1 (zero outputs). Progress is called after each chunk with
// (photons done, num_photons, milliseconds). On any error result is left
// untouched.
void run_optical_forward(const ForwardPhotonRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                         const backend::FieldProgramSelection& selection, const ProgressCallback& progress,
                         OpticalForwardResult& result);

}  // namespace orvik::embree
