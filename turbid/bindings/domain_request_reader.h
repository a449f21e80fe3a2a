// Readers of the two dictionaries through which Python describes a Turbid
// domain: the sampling configuration and the request. Only conversions
// live here; the checks are the native ones of turbid/.
#pragma once

#include "core/bindings/checked_array.h"
#include "core/bindings/request_value.h"
#include "turbid/domain_request.h"
#include "turbid/sampling_descriptor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::turbid {

using TurbidVertexArray = bindings::CheckedArray<float, pybind11::array::c_style | pybind11::array::forcecast>;
using TurbidTriangleArray =
    bindings::CheckedArray<std::uint32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using TurbidOffsetArray = bindings::CheckedArray<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// A request as read from Python, alive for one call: the view points into
// the owned vectors and the converted arrays held here. Moving keeps every
// buffer where it is; copying would not, so it is not allowed.
struct TurbidDomainRequestInput {
    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    TurbidVertexArray vertices;
    TurbidTriangleArray triangles;
    std::array<std::optional<TurbidOffsetArray>, kTurbidBoundaryOffsetTableCount> offset_tables;
    TurbidDomainRequestView view;

    TurbidDomainRequestInput() = default;
    TurbidDomainRequestInput(TurbidDomainRequestInput&&) = default;
    TurbidDomainRequestInput(const TurbidDomainRequestInput&) = delete;
    TurbidDomainRequestInput& operator=(const TurbidDomainRequestInput&) = delete;
};

// d[key] converted to T: KeyError when absent, TypeError naming the key
// when not convertible (a float is never an integer).
template <class T>
T read_key(const pybind11::dict& d, const char* key) {
    return bindings::request_value<T>(d, key);
}

template <class T>
T read_key_or(const pybind11::dict& d, const char* key, T fallback) {
    return d.contains(key) ? read_key<T>(d, key) : fallback;
}

// An optional fixed-length sequence of numbers into values; another length
// is refused by check_turbid_value_count.
template <std::size_t N>
void read_key_floats(const pybind11::dict& d, const char* key, std::array<float, N>& values) {
    if (!d.contains(key)) return;
    const pybind11::sequence seq = pybind11::object(d[key]);
    check_turbid_value_count(key, seq.size(), N);
    for (std::size_t i = 0; i < N; ++i) values[i] = pybind11::cast<float>(seq[i]);
}

// The sampling configuration: six required keys (KeyError when one is
// missing; integers only), a budget of 0 meaning the quality's default, then
// the descriptor checks.
TurbidDomainDescriptor parse_turbid_domain_descriptor(const pybind11::dict& config);

// The shared request reader: descriptor {quality, sample_budget or its
// default, seed, 4 x 8 bins, 64 per leaf cell}, the given candidate limit.
TurbidDomainRequestInput parse_turbid_sampling_request(const pybind11::dict& request, const std::string& quality,
                                                       std::uint64_t seed, std::uint32_t sample_budget,
                                                       std::uint64_t candidate_limit);

// The domain path: the whole configuration descriptor, a candidate limit of
// budget x 1024, and a private domain key when the caller gave none.
TurbidDomainRequestInput parse_turbid_domain_request(const pybind11::dict& config, const pybind11::dict& request);

}  // namespace orvik::turbid
