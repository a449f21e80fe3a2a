// The keys of a request dictionary that its function does not know: each
// warns once, with the nearest known key, so that a misspelt optional key
// is seen instead of silently leaving its input out.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvik::bindings {

// Returns the known key nearest to `key` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours, one each), the first of
// equal ones; empty when `known` is.
std::string_view nearest_key(std::string_view key, const std::vector<std::string_view>& known);

// Warns (UserWarning) for every key of `request` that is not in `known`:
// "<request> request key '<key>' is unknown and ignored: did you mean
// '<nearest>'?". `known` holds every key the function reads under any of
// its options, so a valid request never warns. A warning the caller turned
// into an error raises it.
void warn_unknown_request_keys(pybind11::handle request, std::string_view request_name,
                               const std::vector<std::string_view>& known);

}  // namespace orvik::bindings
