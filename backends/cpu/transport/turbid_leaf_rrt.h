// Turbid leaf reverse ray tracing on the CPU: the shared transfer
// (core/transport/turbid_leaf_rrt_sample.h) over Embree, on the default worker
// count. The stream of a ray depends only on (seed, sample, band,
// ray), so results do not depend on the worker count.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/energy_balance_records.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Executor of the leaf reverse transfer.
inline constexpr char kTurbidLeafRrtExecutor[] = "embree.cpu.turbid_leaf_rrt";

// Runs the transfer for every sample of the request on the default worker
// count over the tables of a built scene; the execution record is
// left to the caller (embree_modes.h selects the program after the run). The
// request must have passed its check. A region query's capacity failure
// stops every worker and leaves the arrays zero with the failure codes in
// native_error_flags; any other worker exception is rethrown once all
// workers have finished.
TurbidLeafRrtResult run_turbid_leaf_rrt(const TurbidLeafRrtRequest& request, const SceneTables& tables,
                                        const EmbreeTracer& tracer);

}  // namespace orvik::embree
