// Single-band energy-balance transport: the hemispherical irradiance on the
// two faces of every triangle, by one-bounce reverse ray tracing from
// cosine-weighted directions over points spread uniformly on the triangle.
//
// Each ray takes the radiation field's walk (radiation_field_sample.h) one
// surface deep: Beer-Lambert through optical turbid media, the tile walls
// of a repetitive scene, and the sky where it escapes. Shortwave (band_type
// 0) sees the sky, the direct sun at the sampled point through the media,
// and the sun and sky a surface reflects or transmits on the side they
// reach; longwave (band_type 1) sees the sky's longwave radiance and the
// grey-body emission of the surface a ray hits plus 1 - its emissivity of
// the sky. Any other band_type is shortwave without the direct sun at the
// sampled point.
//
// The random stream of a sample is seeded from its primitive and sample
// alone, so the results do not depend on the worker count. It checks no field program and writes no execution record:
// it is a transport step of the process drivers, not a workflow of its own.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/energy_balance_records.h"
#include "core/requests/energy_balance.h"
#include "core/scene/scene_tables.h"

namespace orvik::embree {

// Returns `top` (and, two-sided, `bottom`) with one irradiance (W m^-2) per
// primitive of the tables in global primitive order; every other field stays
// empty. Faces of triangles that bound an optical turbid medium keep 0. The
// request is the caller's to check first, and the tables must be those of a
// built scene (embree_modes.h does both); an exception inside a worker stops
// every worker and is rethrown here once all have finished, and a path the
// media's region queries could not follow throws std::runtime_error with the
// native transport message.
MultibandEnergyBalanceResult run_energy_balance(const EnergyBalanceRequest& request, const SceneTables& tables,
                                                const EmbreeTracer& tracer);

}  // namespace orvik::embree
