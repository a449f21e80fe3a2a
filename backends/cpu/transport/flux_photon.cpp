/*
 * Runs the shared flux photon body for turbid media on the Embree scene, with region queries
 * answered from the scene's boundaries, and passes its status back.
 */
#include "backends/cpu/transport/flux_photon.h"

namespace orvik::embree {

uint32_t trace_flux_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const FluxGrid& grid,
                                  const FluxPhotonSettings& s, const FluxTallies& tallies, double* weights) {
    return orvik::trace_flux_photon_turbid(scene.view, scene.tracer, PhotonMedia{&scene.boundaries}, photon, grid, s,
                                           tallies, weights);
}

}  // namespace orvik::embree
