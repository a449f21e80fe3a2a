// The CPU's flux (irradiance-map) photon bodies: the bodies of
// core/transport/flux_photon.h over a run's PhotonScene and its PhotonMedia.
#pragma once

#include "backends/cpu/transport/photon_walk.h"
#include "core/transport/flux_photon.h"

#include <cstdint>

namespace orvik::embree {

using orvik::flux_column;
using orvik::FluxGrid;
using orvik::FluxPhotonSettings;
using orvik::FluxTallies;

// Traces photon `photon` of a scene without optical turbid media into one
// worker's tallies; `weights` is the caller's scratch of settings.bands values.
template <class Raw>
void trace_flux_photon_mesh(const PhotonScene<Raw>& scene, int64_t photon, const FluxGrid& grid,
                            const FluxPhotonSettings& s, const FluxTallies& tallies, double* weights) {
    orvik::trace_flux_photon_mesh(scene.view, scene.tracer, photon, grid, s, tallies, weights);
}

// Traces photon `photon` of a scene with optical turbid media: records
// interactions at surfaces and leaf collisions as the mesh body does, adds
// absorption (instance 0 is the terrain, whatever the column), and counts
// the incident and escaped power. Returns the photon's status word: the
// failure bits of a region query that could not locate the enclosing media
// (the photon then ends), else 0.
uint32_t trace_flux_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const FluxGrid& grid,
                                  const FluxPhotonSettings& settings, const FluxTallies& tallies, double* weights);

}  // namespace orvik::embree
