// Conversion of the Python arguments and results of the optical turbid
// medium methods (shared by every scene manager's binding).
#pragma once

#include "core/bindings/scene_arguments.h"
#include "core/device/free_path.h"
#include "core/device/optical_turbid_medium.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

namespace orvik::bindings {

// Returns every element of a C-contiguous array in index order, whatever
// its shape (a view of the array, valid while the array lives).
template <class T, int Flags>
std::span<const T> flat_elements(const pybind11::array_t<T, Flags>& array) {
    return {array.data(), static_cast<size_t>(array.size())};
}

// Returns the active medium ids of sample_combined_free_path; throws
// std::invalid_argument "active medium ids must be one-dimensional" for an
// array of another rank.
std::span<const int32_t> active_medium_ids_argument(const I32CArray& ids);

// Returns the medium record as a new dict, keys in record order with
// "medium_kind" as "homogeneous" or "vegetation" and "projection_g" last.
pybind11::dict optical_turbid_medium_dict(const OpticalTurbidMediumRecord& medium);

// Returns {"distance", "sigma_total", "selected_slot", "medium_id"}.
pybind11::dict free_path_sample_dict(const FreePathSample& sample);

}  // namespace orvik::bindings
