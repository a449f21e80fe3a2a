// The reader of the Turbid radiation request dictionary: strict key lookup
// in the record's order, float arrays through one converter, then the
// native validation against the domain.
#pragma once

#include "physiology/turbid_radiation_request.h"
#include "turbid/domain_registry.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace orvik::turbid {

// The object as a C-contiguous float32 array (cast where NumPy can) of one
// dimension, at least one value and, unless expected is 0, exactly expected
// values. Every failure, a failed conversion included, raises ValueError
// "<name> must be a one-dimensional float array".
std::vector<float> read_float_array(const pybind11::handle& value, const char* name, std::uint64_t expected);

// Every key is required (KeyError from the lookup); each owner is a dict as
// it is, other mappings or key/value pairs through dict(); "owners" that is
// not a sequence raises TypeError. The returned request is validated against
// domain.
TurbidRadiationRequest parse_turbid_radiation_request(const pybind11::dict& request, const TurbidDomain& domain);

}  // namespace orvik::turbid
