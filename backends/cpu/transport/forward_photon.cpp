/*
 * Runs the shared forward photon body for turbid media over the Embree view and tracer, reading
 * media through the scene's boundaries, and returns its status unchanged.
 */
#include "backends/cpu/transport/forward_photon.h"

namespace orvik::embree {

uint32_t trace_forward_photon_turbid(const PhotonScene<EmbreeTracer>& scene, int64_t photon, const ForwardGrid& grid,
                                     const ForwardPhotonSettings& s, const ForwardTallies& tallies, double* scratch) {
    return orvik::trace_forward_photon_turbid(scene.view, scene.tracer, PhotonMedia{&scene.boundaries}, photon, grid, s,
                                              tallies, scratch);
}

}  // namespace orvik::embree
