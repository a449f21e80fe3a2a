// Result dictionaries of the forward (fPAR, BRF) and irradiance-map runs.
#pragma once

#include "core/flux_result.h"
#include "core/optical_forward_result.h"
#include "core/scene/settings.h"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::bindings {

// Returns the dictionary of a forward run, with B = num_bands: "grid"
// (layers, ny, nx, bands) always; "leaf" (rows, B) with per_leaf when not
// empty; "brf" (num_brf_dirs, B); "albedo", "terrain", "escaped", "incident"
// (B,); "grid_direct", "grid_diffuse" of the grid's shape; each only when
// produced; then "_execution". Every array is a new float32 copy. Throws
// std::invalid_argument "float32 array buffer length mismatch" when a vector
// does not fill its shape, and std::overflow_error "photon results exceed
// float's range: ..." (check_photon_result_range) when a value is past
// float's largest. Needs the interpreter lock.
pybind11::dict make_forward_result_dict(const OpticalForwardResult& result, int32_t num_bands, int32_t num_brf_dirs,
                                        bool per_leaf);

// Returns the dictionary of a flux run, with S = (ny, nx, bands) of the
// record and B = num_bands: "downwelling", "upwelling" (S) always;
// "downwelling_direct", "downwelling_diffuse" (S) with decompose; "grid" (S),
// "leaf" (rows, B), "terrain", "escaped", "incident" (B,), "grid_direct",
// "grid_diffuse" (S) each when produced; then "_execution". Errors as above.
pybind11::dict make_flux_result_dict(const FluxResult& result, int32_t num_bands, bool decompose);

// What a forward or flux run whose scene has a sky says when prob_sun is 1:
// the default sends no sky photon, so the results hold the sun's light only.
inline constexpr const char kSkyLeftOutWarning[] =
    "prob_sun is 1, so no photon leaves the scene's sky and the results hold the sun's light alone (incident A E "
    "cos(sun zenith)); pass prob_sun below 1, e.g. the sun's share of the power E cos(sun zenith) / (E cos(sun "
    "zenith) + pi L), to include the sky";

// Issues kSkyLeftOutWarning as a UserWarning when the scene has a sky
// (isotropic, directional or Hosek-Wilkie) and prob_sun is 1. Throws
// pybind11::error_already_set when the warning is made an error. Needs the
// interpreter lock.
void warn_when_sky_left_out(const SkySettings& sky, float prob_sun);

}  // namespace orvik::bindings
