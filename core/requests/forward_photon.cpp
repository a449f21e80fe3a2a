#include "core/requests/forward_photon.h"

#include "core/photon_grid.h"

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
}

}  // namespace orvik
