// The dictionary form of a TurbidStateToken: what Python holds and passes
// back to name a published state.
#pragma once

#include "turbid/state_token.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace orvik::turbid {

// {"state_id", "domain_id", "stage" (its word), the nine revisions,
// "scientific_fingerprint"}.
pybind11::dict turbid_state_token_dict(const TurbidStateToken& token);

// The above, then "backend", "workflow", "executor" and "native" = True: a
// token as the workflow that produced or checked it reports it. It still
// parses as a token.
pybind11::dict turbid_workflow_token_dict(const TurbidStateToken& token, std::string_view backend,
                                          std::string_view workflow, std::string_view executor);

// Reads the keys in dictionary order ("scientific_fingerprint" optional,
// default 0) and validates the token. A missing key is the mapping's
// KeyError, a value that is not an unsigned 64-bit integer a cast error.
TurbidStateToken parse_turbid_state_token(const pybind11::dict& mapping);

// The unsigned 64-bit integer under `key` of a token dictionary.
inline std::uint64_t read_u64(const pybind11::dict& d, const char* key) {
    return pybind11::cast<std::uint64_t>(pybind11::object(d[key]));
}

}  // namespace orvik::turbid
