// Result dictionaries of the forward (fPAR, BRF) and irradiance-map runs.
#pragma once

#include "core/flux_result.h"
#include "core/optical_forward_result.h"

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

}  // namespace orvik::bindings
