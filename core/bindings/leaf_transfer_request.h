// The arguments of the leaf reverse-transfer methods (run_turbid_leaf_rrt
// of each module) as the shared request: the converted arrays' shapes for
// the checks, and pointers into them.
#pragma once

#include "core/bindings/scene_arguments.h"
#include "core/energy_balance_records.h"
#include "core/requests/turbid_leaf_rrt.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace orvik::bindings {

// The arrays of a call, in the methods' parameter order.
struct LeafTransferArguments {
    const F32CArray& positions;
    const F32CArray& normals;
    const I32CArray& medium_ids;
    const I32CArray& instance_ids;
    const I32CArray& active_medium_offsets;
    const I32CArray& active_medium_ids;
    const I32CArray& active_instance_ids;
    const F32CArray& sun_irradiance;
    const F32CArray& sky_diffuse_radiance;
    const pybind11::object& sky_directional_table;  // None or an array
    const F32CArray& medium_reflectance;
    const F32CArray& medium_back_reflectance;
    const F32CArray& medium_transmittance;
    const F32CArray& instance_lw_radiance;
    const F32CArray& instance_emissivity;
};

// Returns the request of the arguments with their shapes; the directional
// table, when given, is converted into `table`, which must outlive the
// request. The counts are those the shapes state (0 for a shape the checks
// refuse); the instance arrays are set in thermal mode only. Nothing is
// checked here.
TurbidLeafRrtRequest leaf_transfer_request(const LeafTransferArguments& a, std::int32_t n_bands,
                                           std::int32_t rays_per_sample, std::int32_t max_depth, bool thermal_mode,
                                           const float sun_dir[3], std::optional<F32CArray>& table);

// Returns the payload of a run: top, bottom, direct top and direct bottom
// as float32 [n_bands, n], then the sunlit probability [n].
pybind11::tuple leaf_transfer_payload(const TurbidLeafRrtResult& result, std::int64_t n_bands, std::int64_t n);

}  // namespace orvik::bindings
