// The part of a leaf-transport request that a Turbid radiation run takes
// from its request and medium optics, the same on every module.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/turbid_radiation_request.h"

namespace orvik::turbid {

// Rays, depth, seed, sun and sky, and the per-medium optics of either
// optics form (media x bands each); thermal mode off. The optics must
// outlive the request.
template <class Optics>
void fill_radiation_leaf_request(TurbidLeafRrtRequest& leaf, const TurbidRadiationRequest& request,
                                 const Optics& optics) {
    leaf.n_bands = static_cast<std::int32_t>(request.band_count);
    leaf.rays_per_sample = static_cast<std::int32_t>(std::min<std::uint32_t>(request.rays_per_sample, INT32_MAX));
    leaf.max_depth = static_cast<std::int32_t>(std::min<std::uint32_t>(request.max_depth, INT32_MAX));
    leaf.seed = request.seed;
    leaf.sun_irradiance = request.direct_irradiance;
    leaf.sky_diffuse_radiance = optics.sky_radiance.data();
    leaf.medium_reflectance = optics.reflectance.data();
    leaf.medium_back_reflectance = optics.back_reflectance.data();
    leaf.medium_transmittance = optics.transmittance.data();
    leaf.thermal_mode = false;
    for (int i = 0; i < 3; ++i) leaf.sun_dir[i] = request.sun_direction[i];
}

}  // namespace orvik::turbid
