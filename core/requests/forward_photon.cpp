/*
 * Checks a forward photon request against a built scene's tables and turns its BRF directions into
 * unit vectors. The conversion trusts the direction count, so the check has to run first.
 */
#include "core/requests/forward_photon.h"

#include "core/photon_grid.h"
#include "core/requests/brf.h"
#include "core/requests/path_depths.h"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace orvik {

void check(const ForwardPhotonRequest& request, const SceneTables& tables) {
    ForwardGridArguments args;
    args.nx = request.nx;
    args.ny = request.ny;
    args.layer_heights = request.layer_heights;
    args.num_bands = request.num_bands;
    args.scene_bands = tables.compiled.band_count;
    args.brf_directions = request.brf_directions;
    args.num_brf_dirs = request.num_brf_dirs;
    args.prob_sun = request.prob_sun;
    args.extent = photon_grid_extent(tables.repetition, tables.sensor);
    check_forward_grid_arguments(args);
    // The tallies are divided among the photons: none has no mean.
    if (request.num_photons < 1) throw std::invalid_argument("num_photons must be positive");
    check_path_depths({request.max_depth, request.rr_depth, 0});
}

std::vector<float> unit_brf_directions(const ForwardPhotonRequest& request) {
    const std::span<const float> given(request.brf_directions);
    // Taking the first 3 * num_brf_dirs values requires the array to hold that many; the span does
    // not report a shortfall. Two directions read 6 values, and a negative count becomes 0 and
    // gives an empty result.
    return brf_view_directions(given.first(3 * static_cast<std::size_t>(std::max(request.num_brf_dirs, 0))), "");
}

}  // namespace orvik
