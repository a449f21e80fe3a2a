// The reader of the Turbid energy-balance request dictionary: strict key
// lookup in the record's order, conversions by the binding layer's casters,
// then the native validation against the domain.
#pragma once

#include "physiology/turbid_energy_balance_request.h"
#include "turbid/bindings/issued_token.h"
#include "turbid/domain_registry.h"

#include <pybind11/pybind11.h>

namespace orvik::turbid {

// Every key is required (KeyError from the lookup). "source_token" and each
// owner are dicts as they are, other mappings or key/value pairs through
// dict(); "owners" that is not a sequence raises TypeError "Object of type
// '<name>' is not an instance of 'sequence'". A non-zero "active" is stored
// as 1. "source_token" must be one the module issued (tokens). The
// returned request is validated against domain.
TurbidEnergyBalanceRequest parse_turbid_energy_balance_request(const pybind11::dict& request,
                                                               const TurbidDomain& domain,
                                                               const TurbidTokenWords& tokens);

}  // namespace orvik::turbid
