// Single-band energy-balance transport: the hemispherical irradiance on the
// two faces of every triangle, by one-bounce reverse ray tracing from
// cosine-weighted directions over points spread uniformly on the triangle.
//
// Shortwave (band_type 0) sees the isotropic sky, the direct sun at the
// sampled point and the sky and sun light reflected once by Lambertian
// surfaces; longwave (band_type 1) sees the sky's longwave radiance and the
// grey-body emission of the surfaces a ray hits. Any other band_type is
// shortwave without the direct sun at the sampled point.
//
// The random stream of a sample is seeded from its primitive, sample and the
// index of the worker that claimed the primitive, so with more than one
// worker the Monte Carlo noise depends on scheduling (the expected value does
// not). It checks no field program and writes no execution record: it is a
// transport step of the process drivers, not a workflow of its own.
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
// every worker and is rethrown here once all have finished.
MultibandEnergyBalanceResult run_energy_balance(const EnergyBalanceRequest& request, const SceneTables& tables,
                                                const EmbreeTracer& tracer);

}  // namespace orvik::embree
