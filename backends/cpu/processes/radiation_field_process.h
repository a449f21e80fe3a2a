// The radiation-field process on the CPU (the per-sample body is
// core/transport/radiation_field_sample.h): per band, the shortwave absorbed
// by the two faces of every triangle, split into the total and the direct
// sun, the sunlit fraction of each triangle and, when the compiled field
// program asks for it (quantity bit 6), the same terms weighted by the
// absorption partition of the receiving material.
//
// The stream of a sample depends only on its primitive and sample index, so
// the results do not depend on the worker count or on scheduling.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/energy_balance_records.h"
#include "core/field_program.h"
#include "core/requests/radiation_field.h"
#include "core/scene/scene_description.h"
#include "core/scene/world_triangles.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// Executor of the radiation-field process.
inline constexpr char kRadiationFieldExecutor[] = "embree.cpu.radiation_field_process";

// Runs the process over the tables of a built scene with the field program
// `selection` that the gate chose, and fills the result: every array as its
// field's comment says, the execution record with dispatch_seconds. The
// request is the caller's to check first (embree_modes.h runs the gate, the
// checks and the built check in their order). A transport failure of a
// region query stops all workers and leaves the arrays zero with the failure
// codes in native_error_flags; any other worker exception is rethrown once
// all workers have finished.
MultibandEnergyBalanceResult run_radiation_field_process(const RadiationFieldRequest& request,
                                                         const SceneTables& tables, const EmbreeTracer& tracer,
                                                         const backend::FieldProgramSelection& selection);

}  // namespace orvik::embree
