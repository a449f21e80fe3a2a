/*
 * Passes a flux photon request to shared checks in two stages: first the request's own numbers,
 * then those that depend on a built scene.
 */
#include "core/requests/flux_photon.h"

#include "core/photon_grid.h"
#include "core/requests/path_depths.h"

namespace orvik {

void check(const FluxPhotonRequest& request) {
    check_irradiance_map_request(request.nx, request.ny, request.num_bands, request.num_photons);
    check_path_depths({request.max_depth, request.rr_depth, request.max_bounces});
}

void check(const FluxPhotonRequest& request, const SceneTables& tables) {
    // The map's extent comes from the scene, not the request.
    check_irradiance_map_scene(photon_grid_extent(tables.repetition, tables.sensor), request.prob_sun,
                               request.num_bands, tables.compiled.band_count);
}

}  // namespace orvik
