/*
 * Turns the Python dictionary of a radiation run into a native request that owns its numbers. The
 * wavelengths are read first because their count sets the length of each later spectrum, both the
 * scene-wide ones and those of the owners. Owner optics are then flattened into four tables that
 * share one owner-by-band layout. Views are refreshed and the request is validated only once the
 * vectors are full, so an exception at any step leaves the caller without a request.
 */
#include "physiology/bindings/turbid_radiation_reader.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/sequence_items.h"

#include "core/checked_size.h"
#include "turbid/bindings/domain_request_reader.h"
#include "turbid/bindings/turbid_domain_binding.h"

#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

void append(std::vector<float>& to, const std::vector<float>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// The message is built before the conversion so that a failed cast, a wrong shape and a wrong
// length all report the same text under the caller's name for the value.
std::vector<float> read_float_array(const py::handle& value, const char* name, std::uint64_t expected) {
    const std::string message = std::string(name) + " must be a one-dimensional float array";
    const auto array = bindings::ensure_checked_array<float>(value);
    if (!array) throw py::value_error(message);
    const auto size = static_cast<std::uint64_t>(array.size());
    // The dimension test is needed beside the length: with expected 3, an array of shape (1, 3)
    // also holds 3 values. A zero-dimensional scalar has size 1 and is refused here too.
    if (array.ndim() != 1 || size == 0 || (expected != 0 && size != expected)) throw py::value_error(message);
    // Two pointers select the vector's range constructor, so the values are copied and the result
    // does not depend on the Python array.
    return {array.data(), array.data() + size};
}

TurbidRadiationRequest parse_turbid_radiation_request(const py::dict& request, const TurbidDomain& domain) {
    TurbidRadiationRequest q;
    // A key read below must also stand in this list, or it would count as unknown.
    bindings::warn_unknown_request_keys(
        request, "Turbid radiation",
        {"contract_revision", "workflow_revision", "wavelengths", "band_widths", "direct_irradiance", "sky_radiance",
         "sun_direction", "rays_per_sample", "max_depth", "seed", "owners"});
    q.contract_revision = read_key<std::uint32_t>(request, "contract_revision");
    q.workflow_revision = read_key<std::uint64_t>(request, "workflow_revision");
    q.owned_wavelengths = read_float_array(py::object(request["wavelengths"]), "wavelengths", 0);
    const std::uint64_t n = q.owned_wavelengths.size();
    q.owned_band_widths = read_float_array(py::object(request["band_widths"]), "band_widths", n);
    q.owned_direct_irradiance = read_float_array(py::object(request["direct_irradiance"]), "direct_irradiance", n);
    q.owned_sky_radiance = read_float_array(py::object(request["sky_radiance"]), "sky_radiance", n);
    const std::vector<float> sun = read_float_array(py::object(request["sun_direction"]), "sun_direction", 3);
    for (int i = 0; i < 3; ++i) q.sun_direction[i] = sun[i];
    q.rays_per_sample = read_key<std::uint32_t>(request, "rays_per_sample");
    q.max_depth = read_key<std::uint32_t>(request, "max_depth");
    q.seed = read_key<std::uint64_t>(request, "seed");

    const py::sequence owners = py::object(request["owners"]);
    const auto m = static_cast<std::uint64_t>(owners.size());
    // The product is checked before anything is reserved: 3 owners of 4 bands need 12 entries in
    // each table.
    const std::uint64_t entries = checked_shape_size({m, n}, "Turbid radiation owner optics");
    check_native_device_indexing(entries, "Turbid radiation owner optics");
    q.owned_owners.reserve(m);
    for (std::vector<float>* table : {&q.owned_reflectance, &q.owned_back_reflectance, &q.owned_transmittance,
                                      &q.owned_absorption_driver_fraction}) {
        table->reserve(entries);
    }
    for (const py::object& item : bindings::sequence_items(owners)) {
        const py::dict d = as_turbid_dict(item);
        bindings::warn_unknown_request_keys(
            d, "Turbid radiation owner",
            {"instance_id", "model_id", "medium_id", "transport_medium_id", "transport_instance_id", "reflectance",
             "back_reflectance", "transmittance", "absorption_driver_fraction"});
        TurbidRadiationOwner o;
        o.instance_id = read_key<std::uint64_t>(d, "instance_id");
        o.model_id = read_key<std::uint64_t>(d, "model_id");
        o.medium_id = read_key<std::uint64_t>(d, "medium_id");
        o.transport_medium_id = read_key<std::int32_t>(d, "transport_medium_id");
        o.transport_instance_id = read_key<std::int32_t>(d, "transport_instance_id");
        q.owned_owners.push_back(o);
        // Each append adds exactly n values, so band b of owner k lies at k * n + b; with n = 4,
        // band 1 of owner 2 is entry 9.
        append(q.owned_reflectance, read_float_array(py::object(d["reflectance"]), "owner reflectance", n));
        append(q.owned_back_reflectance,
               read_float_array(py::object(d["back_reflectance"]), "owner back_reflectance", n));
        append(q.owned_transmittance, read_float_array(py::object(d["transmittance"]), "owner transmittance", n));
        append(q.owned_absorption_driver_fraction,
               read_float_array(py::object(d["absorption_driver_fraction"]), "absorption_driver_fraction", n));
    }
    // This follows the last append, since a vector that grows may move its storage.
    q.refresh_views();
    q.validate(domain.request.view().view);
    return q;
}

}  // namespace orvik::turbid
