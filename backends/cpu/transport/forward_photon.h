// The CPU's forward (fPAR and BRF) photon bodies: the bodies of
// core/transport/forward_photon.h over a run's PhotonScene and its PhotonMedia.
#pragma once

#include "backends/cpu/transport/photon_walk.h"
#include "core/transport/forward_photon.h"

#include <cstdint>

namespace orvik::embree {

using orvik::forward_grid_cell;
using orvik::ForwardGrid;
using orvik::ForwardPhotonSettings;
using orvik::ForwardTallies;

// Traces photon `photon` of a scene without optical turbid media into one
// worker's tallies. `scratch` is the caller's storage of 2 x settings.bands
// values (the photon's band weights, then its absorbed power at a hit).
template <class Raw>
void trace_forward_photon_mesh(const PhotonScene<Raw>& scene, int64_t photon, const ForwardGrid& grid,
                               const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    orvik::trace_forward_photon_mesh(scene.view, scene.tracer, photon, grid, s, tallies, scratch);
}

// Traces photon `photon` of a scene with optical turbid media: surfaces as
// the mesh body (absorption also split by source into grid_direct and
// grid_diffuse), leaf collisions inside the media (absorption into the grid
// and the medium's row, then scattering at the leaf), medium boundaries and
// tile walls; every emitted photon's power counts as incident, every escape
// as escaped. Returns the photon's status word: the failure bits of a region
// query that could not locate the enclosing media, of a crossing past the
// region stack or of more than 128 crossings (the photon then ends), else 0.
uint32_t trace_forward_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const ForwardGrid& grid,
                                     const ForwardPhotonSettings& settings, const ForwardTallies& tallies,
                                     double* scratch);

}  // namespace orvik::embree
