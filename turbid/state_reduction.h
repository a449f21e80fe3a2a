// What a backend returns when it reduces a resident Turbid state per owner
// or downloads chosen samples of it, and the synthetic samples of the
// weighted-reduction test.
#pragma once

#include "turbid/workflow_words.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvik::turbid {

// Leaf-area-weighted moments of one field over a group of samples; the
// mean mixes both sides by p_sun, the side means are conditional on the
// side, and the variance is never below 0.
struct TurbidStateFieldMoments {
    std::uint8_t field = 0;  // TurbidStateField
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;
};

// One pool owner's samples of a state.
struct TurbidStateGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    double leaf_area = 0.0;      // sum of the samples' leaf-area weights
    std::uint64_t support = 0;   // samples
    std::uint64_t converged = 0; // samples converged on both sides
    double p_sun = 0.0;          // leaf-area-weighted mean sunlit probability
    std::vector<TurbidStateFieldMoments> fields;  // in request order
};

struct TurbidStateFieldSamples {
    std::uint8_t field = 0;  // TurbidStateField
    std::vector<float> sunlit;
    std::vector<float> shaded;
};

// Values at the requested samples, each vector in request order.
struct TurbidStateSampleDownload {
    std::vector<float> p_sun;
    std::vector<TurbidStateFieldSamples> fields;  // in request order
};

struct TurbidState;

// The p_sun and the fields' sides at the sample indices of a state of n
// samples packed in planes (TurbidState::pack_host_values), each value
// fetched by read(word). std::out_of_range for an index not below n and
// std::invalid_argument "unknown Turbid state field code N" for a code past
// the fields, both before the first read: either would read another plane.
TurbidStateSampleDownload download_packed_turbid_state_samples(std::uint64_t n, std::span<const std::uint64_t> indices,
                                                               std::span<const TurbidStateField> fields,
                                                               const std::function<float(std::uint64_t)>& read);

// The moments of samples [begin, end) of a host state, weighted by the
// state's leaf-area weights and summed in double in sample order
// (reduce_turbid_state_moments, which the device kernels run too); ids left
// 0. A range without leaf area (empty, or every weight 0) gives zero
// moments, leaf area and p_sun; support and converged still count it.
TurbidStateGroup reduce_turbid_state_group(const TurbidState& state, std::size_t begin, std::size_t end,
                                           std::span<const TurbidStateField> fields);

// Whether every mean, side mean and second moment of the groups is finite:
// a device stage publishes nothing else.
bool turbid_state_groups_finite(const std::vector<TurbidStateGroup>& groups);

// max(second_moment - mean^2, 0); a NaN difference gives 0 as well.
double non_negative_variance(double second_moment, double mean);

// The field codes of the names, in their order. std::invalid_argument
// "unknown Turbid state field: " + name, or "duplicate Turbid aggregation
// field" for a name given twice, at the first offending name.
std::vector<TurbidStateField> parse_turbid_aggregation_fields(std::span<const std::string> names);

// The leaf-area sum of the weighted-reduction test, in double. Throws
// std::invalid_argument for empty or unequal lists, a value that is not
// finite, a weight that is not finite and positive, or a zero sum.
double check_weighted_turbid_reduction_input(std::span<const float> values, std::span<const float> weights);

}  // namespace orvik::turbid

namespace orvik::backend {

// The 32 packed state planes (turbid::TurbidState::pack_host_values) of
// one synthetic sample per value: p_sun 0.5, the value as sunlit and shaded
// temperature, the weight as leaf area, everything else 0. The checks of
// check_weighted_turbid_reduction_input.
std::vector<float> make_weighted_reduction_samples(std::span<const float> values, std::span<const float> weights);

}  // namespace orvik::backend
