// Turbid leaf reverse ray tracing on the CPU: the radiation absorbed by the
// two faces of virtual leaves placed inside optical turbid media, per band,
// with the direct sun on each face and the probability that the leaf is
// sunlit.
//
// From each leaf sample, cosine-weighted rays are followed backwards as
// analog random walks: free-path collisions with the statistical leaves of
// the media, reflection, transmission or absorption at leaves and surfaces by
// one uniform draw, wraps over the repetitive tile, the sun at every event
// and the sky where a ray escapes; in thermal mode leaves and surfaces emit
// and absorb by their emissivities instead. The stream of a ray depends only
// on (seed, sample, band, ray), so results do not depend on the worker count.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/shading_context.h"
#include "core/shading/sky.h"
#include "core/device/vec3.h"
#include "core/energy_balance_records.h"
#include "core/field_program.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/scene/scene_description.h"
#include "core/scene/world_triangles.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

// Executor of the leaf reverse transfer.
inline constexpr char kTurbidLeafRrtExecutor[] = "embree.cpu.turbid_leaf_rrt";

// The functions below read the scene's tables and trace through its tracer;
// `materials` and `bounds` are the tables as the shading library and the
// region walk read them (material_tables_view, medium_boundary_scene), made
// once per run.

// Reflectance, transmittance and absorptance of a face (dimensionless).
struct LeafOptics {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
    float absorptance = 0.0f;
};

// Returns the optics of `material_id` at the context (its band and side),
// clamped to R in [0, 1], T in [0, 1 - R], A = max(0, 1 - R - T); NaN, NaN,
// NaN when the material is outside the table or its closure does not
// evaluate.
LeafOptics evaluate_leaf_rrt_optics(const SceneTables& tables, const MaterialTablesView& materials, int32_t material_id,
                                    const ShadingContext& ctx);

// The sun seen from a point: medium transmittance `tau`, the product of the
// transmittances of the surfaces crossed `factor`, and whether a surface
// stands in the way.
struct LeafSunTransmittance {
    float tau = 1.0f;
    float factor = 1.0f;
    bool blocked = false;
};

// Returns the sun's transmittance from origin along the unit sun direction in
// band `band`, walking through media, tiles and translucent surfaces from the
// given regions (a copy is updated). The region queries' failures are set
// in status.
LeafSunTransmittance leaf_rrt_sun_transmittance(const SceneTables& tables, const EmbreeTracer& tracer,
                                                const MaterialTablesView& materials, const MediumBoundaryScene& bounds,
                                                Vec3f sun_direction, Vec3f origin, RegionStack regions, int32_t band,
                                                uint32_t& status);

// Returns the radiance (W m^-2 sr^-1) arriving at origin from the unit
// direction in band `band` by one analog walk; advances rng. The failures of
// the region queries of scenes with homogeneous media are set in status and
// end the walk.
float trace_leaf_rrt_ray(const SceneTables& tables, const EmbreeTracer& tracer, const MaterialTablesView& materials,
                         const MediumBoundaryScene& bounds, const TurbidLeafRrtRequest& request, Vec3f origin,
                         Vec3f direction, RegionStack regions, int32_t band, Pcg32& rng, uint32_t& status);

// Runs the transfer for every sample of the request on one worker per
// hardware thread over the tables of a built scene; the execution record is
// left to the caller (embree_modes.h selects the program after the run). The
// request must have passed its check. A region query's capacity failure
// stops every worker and leaves the arrays zero with the failure codes in
// native_error_flags; any other worker exception is rethrown once all
// workers have finished.
TurbidLeafRrtResult run_turbid_leaf_rrt(const TurbidLeafRrtRequest& request, const SceneTables& tables,
                                        const EmbreeTracer& tracer);

}  // namespace orvik::embree
