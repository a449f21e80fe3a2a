/*
 * Checks a reflectance request, derives the samples per pixel from its photon count and hands both
 * to the shared per-direction driver under the Embree executor name. The overload with separate
 * arguments only packs them into a request.
 */
#include "backends/cpu/transport/backward/optical_brf.h"

namespace orvik::embree {

void run_optical_brf(BrfResult& result, SceneDescription& scene, std::span<const float> directions, bool flat,
                     int64_t num_photons, int32_t max_depth, const ProgressCallback& progress,
                     const BrfDirectionRun& run_direction) {
    run_optical_brf(result, scene, BrfRequest{directions, flat, num_photons, max_depth}, progress, run_direction);
}

void run_optical_brf(BrfResult& result, SceneDescription& scene, const BrfRequest& request,
                     const ProgressCallback& progress, const BrfDirectionRun& run_direction) {
    check(request);
    // Directions are flat triples: 12 floats are 4 directions. check has to run first, as it
    // refuses an empty array, which would give a count of 0.
    const int32_t spp = brf_samples_per_pixel(request.num_photons, static_cast<int64_t>(request.directions.size() / 3));
    run_brf_directions(result, scene, request.directions, request.num_photons, request.max_depth, spp, progress,
                       run_direction, BrfExecutor{kNativeBackendEmbree, kOpticalBrfExecutor, ""});
}

}  // namespace orvik::embree
