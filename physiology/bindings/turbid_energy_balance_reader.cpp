/*
 * Builds a typed Turbid energy-balance request from a Python dictionary and checks it against the
 * domain it is meant for. Scalars and the source token are read first, then each owner dictionary
 * becomes one record in the request's vector, in input order. Only when that vector is full are
 * its view set up and the request validated, so a caller gets either a checked request or an
 * exception.
 */
#include "physiology/bindings/turbid_energy_balance_reader.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/sequence_items.h"

#include "turbid/bindings/domain_request_reader.h"
#include "turbid/bindings/turbid_domain_binding.h"

#include <cstdint>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// The key list for the warning and the reads below name the same eleven keys; a new field has to
// be added to both.
TurbidEnergyBalanceOwnerParameters read_owner(const py::dict& d) {
    bindings::warn_unknown_request_keys(
        d, "Turbid energy-balance owner",
        {"transport_medium_id", "transport_instance_id", "active", "emissivity", "sidedness", "leaf_width",
         "stomata_sides", "sensible_derivative", "latent_coefficient", "ground_heat", "ground_heat_fraction"});
    TurbidEnergyBalanceOwnerParameters o;
    o.transport_medium_id = read_key<std::int32_t>(d, "transport_medium_id");
    o.transport_instance_id = read_key<std::int32_t>(d, "transport_instance_id");
    o.active = read_key<std::int32_t>(d, "active") != 0 ? 1 : 0;
    o.emissivity = read_key<float>(d, "emissivity");
    o.sidedness = read_key<float>(d, "sidedness");
    o.leaf_width = read_key<float>(d, "leaf_width");
    o.stomata_sides = read_key<float>(d, "stomata_sides");
    o.sensible_derivative = read_key<float>(d, "sensible_derivative");
    o.latent_coefficient = read_key<float>(d, "latent_coefficient");
    o.ground_heat = read_key<float>(d, "ground_heat");
    o.ground_heat_fraction = read_key<float>(d, "ground_heat_fraction");
    return o;
}

}  // namespace

TurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const py::dict& request, const TurbidDomain& domain,
                                                               const TurbidTokenWords& tokens) {
    bindings::warn_unknown_request_keys(
        request, "Turbid energy-balance",
        {"contract_revision", "workflow_revision", "source_token", "air_temperature", "vapor_pressure", "pressure",
         "wind", "sky_lw_radiance", "rays_per_sample", "max_depth", "max_iterations", "convergence_tolerance",
         "damping", "newton_max_iterations", "newton_tolerance", "owners"});
    // The statements run in order and the first failing lookup ends the parse. If both
    // "air_temperature" and "wind" are missing, the error names "air_temperature", and faults in
    // the owners show up only after all the scalars have been read.
    TurbidEnergyBalanceRequest q;
    q.contract_revision = read_key<std::uint32_t>(request, "contract_revision");
    q.workflow_revision = read_key<std::uint64_t>(request, "workflow_revision");
    q.source_token = read_issued_turbid_state_token(as_turbid_dict(request["source_token"]), tokens);
    q.air_temperature = read_key<float>(request, "air_temperature");
    q.vapor_pressure = read_key<float>(request, "vapor_pressure");
    q.pressure = read_key<float>(request, "pressure");
    q.wind = read_key<float>(request, "wind");
    q.sky_lw_radiance = read_key<float>(request, "sky_lw_radiance");
    q.rays_per_sample = read_key<std::uint32_t>(request, "rays_per_sample");
    q.max_depth = read_key<std::uint32_t>(request, "max_depth");
    q.max_iterations = read_key<std::uint32_t>(request, "max_iterations");
    q.convergence_tolerance = read_key<float>(request, "convergence_tolerance");
    q.damping = read_key<float>(request, "damping");
    q.newton_max_iterations = read_key<std::int32_t>(request, "newton_max_iterations");
    q.newton_tolerance = read_key<float>(request, "newton_tolerance");

    const py::sequence owners = py::object(request["owners"]);
    // One allocation up front; an empty sequence simply leaves the vector empty, and validate
    // decides on it.
    q.owners.reserve(owners.size());
    for (const py::object& item : bindings::sequence_items(owners))
        q.owners.push_back(read_owner(as_turbid_dict(item)));
    // Must follow the last push_back: a view of a vector taken earlier would miss later owners and
    // could dangle if the storage moved. It must also come before validate, which is given the
    // completed request.
    q.view_owners();
    q.validate(domain.request.view().view);
    return q;
}

}  // namespace orvik::turbid
