// The radiation-field process on the CPU: per band, the shortwave absorbed
// by the two faces of every triangle, split into the total and the direct
// sun, the sunlit fraction of each triangle and, when the compiled field
// program asks for it (quantity bit 6), the same terms weighted by the
// absorption partition of the receiving material.
//
// Reverse path tracing from points spread uniformly over each triangle:
// cosine-weighted directions, next-event estimation towards the sun at every
// surface vertex, reflection or transmission chosen by the largest band
// reflectance and transmittance, Beer-Lambert attenuation through optical
// turbid media, wraps over the repetitive tile, and the sky where a path
// escapes. Every band rides the same path with its own throughput.
//
// The stream of a sample depends only on its primitive and sample index, so
// the results do not depend on the worker count or on scheduling.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/shading/face_optics.h"
#include "core/shading/material_tables.h"
#include "core/shading/pcg32.h"
#include "core/shading/shading_context.h"
#include "core/shading/sky.h"
#include "core/device/vec3.h"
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

// The caller's spectra and optics of one run; per-band arrays hold n_bands
// values, per-band per-primitive arrays n_bands x n_primitives (band-major).
struct RadiationFieldInputs {
    int32_t n_bands = 0;
    int32_t max_depth = 0;                          // most surface interactions of a path
    const float* sun_irradiance = nullptr;          // W m^-2 normal to the sun; null: no sun
    const float* sky_diffuse_radiance = nullptr;    // W m^-2 sr^-1; null: the table or the scene's sky
    const float* sky_directional_table = nullptr;   // n_bands x 16 x 32, W m^-2 sr^-1
    Vec3f sun_direction{0.0f, 0.0f, 1.0f};          // unit, towards the sun
    const float* sw_albedos = nullptr;              // reflectance where no split optics are given
    const float* sw_reflectance = nullptr;          // the split optics are used only when all three are given
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    uint32_t n_primitives = 0;
};

// Returns the optics of primitive g with material `material_id` in the band
// and on the side (ctx.back_face) of the shading context: the evaluated
// closure of a registered Lambertian or diffuse transmitter (NaN, NaN when it
// does not evaluate), else the caller's split optics, else its albedo with no
// transmittance, clamped to R in [0, 1], T in [0, 1 - R].
FaceOptics radiation_field_face_optics(const SceneTables& tables, const MaterialTablesView& materials,
                                       const RadiationFieldInputs& inputs, int32_t material_id, int32_t g,
                                       const ShadingContext& ctx);

// Fills radiance[b] (W m^-2 sr^-1 per band) with the radiance arriving at
// origin from the unit direction, advancing rng; throughput is scratch of
// n_bands values. materials and bounds are the tables as the shading
// library and the region walk read them (material_tables_view,
// medium_boundary_scene), made once per run. The failures of the region
// queries of scenes with homogeneous media are set in status and end the
// path.
void trace_radiation_field_sample(const SceneTables& tables, const EmbreeTracer& tracer,
                                  const MaterialTablesView& materials, const MediumBoundaryScene& bounds, Vec3f origin,
                                  Vec3f direction, float* radiance, float* throughput, Pcg32& rng,
                                  const RadiationFieldInputs& inputs, uint32_t& status);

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
