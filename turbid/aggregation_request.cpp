/*
 * Checks that an aggregation request splits the samples of one state into owner groups with
 * normalised leaf-area weights, and refuses at the first broken rule. validate() looks at the
 * request alone: counts and buffers first, then group identities, then the entries of each group.
 * validate_against() calls it before anything else, because its own loops index the request's
 * buffers unchecked, and then compares groups and weights with the sample pool.
 */
#include "turbid/aggregation_request.h"

#include "core/checked_size.h"
#include "turbid/contract_checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvik::turbid {

void TurbidAggregationRequest::validate() const {
    if (contract_revision != kTurbidAggregationContractRevision) refuse("incompatible Turbid contract revision");
    if (grouping != 0) refuse("default Turbid aggregation must be instance-component");
    if (weighting != 0) refuse("default Turbid aggregation must use leaf-area weights");
    token.validate();
    if (sampling_revision == 0) refuse("sampling revision must be non-zero");
    if (sampling_revision != token.sampling_revision) refuse("sampling revision mismatch");
    if (source_sample_count == 0 || groups.count == 0) refuse("Turbid aggregation requires source samples and groups");
    check_native_device_indexing(source_sample_count, "aggregation source sample");
    check_native_device_indexing(groups.count, "aggregation group");
    // Equal counts here, with the range and duplicate checks in the entry loop, give full
    // coverage: n entries that are all different and all below n must hit each sample once.
    if (sample_indices.count != source_sample_count) {
        refuse("Turbid aggregation must assign every source sample exactly once");
    }
    if (groups.data == nullptr) refuse("aggregation groups buffer length mismatch");
    if (sample_indices.data == nullptr) refuse("aggregation sample indices buffer length mismatch");
    if (weights.data == nullptr || weights.count != source_sample_count) {
        refuse("normalized leaf-area weights buffer length mismatch");
    }
    // The loops below slice the entry buffers by group_offsets with no bounds check of their own,
    // so this has to come first. With offsets {0, 2, 3}, group 0 owns entries 0 and 1, and group 1
    // owns entry 2.
    validate_csr_offsets(group_offsets.data, group_offsets.count,
                         checked_count_plus_one(groups.count, "aggregation group offsets"), sample_indices.count,
                         "aggregation group sample");

    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, IdPairHash> seen_groups;
    seen_groups.reserve(static_cast<std::size_t>(groups.count));
    for (std::uint64_t g = 0; g < groups.count; ++g) {
        const TurbidAggregationGroup& group = groups.data[g];
        if (group.instance_id == kMissingStableId || group.model_id == kMissingStableId) {
            refuse("Turbid aggregation group stable identifiers are missing");
        }
        if (!seen_groups.emplace(group.instance_id, group.model_id).second) {
            refuse("duplicate Turbid instance-component aggregation group");
        }
    }

    std::vector<bool> assigned(static_cast<std::size_t>(source_sample_count), false);
    // A group's weights may round away from 1 by a few float ulps per entry.
    const double tolerance = std::ldexp(1.0, -20);
    for (std::uint64_t g = 0; g < groups.count; ++g) {
        const std::uint64_t begin = group_offsets.data[g];
        const std::uint64_t end = group_offsets.data[g + 1];
        if (begin == end) refuse("Turbid aggregation groups cannot be empty");
        double sum = 0.0;
        for (std::uint64_t e = begin; e < end; ++e) {
            const std::uint32_t index = sample_indices.data[e];
            if (index >= source_sample_count) refuse("Turbid aggregation sample index is out of range");
            if (assigned[index]) refuse("Turbid aggregation sample index is duplicated");
            assigned[index] = true;
            const float weight = weights.data[e];
            require_finite(weight, "normalized leaf-area weights");
            if (weight < 0.0f) refuse("Turbid aggregation weight cannot be negative");
            sum += weight;
        }
        // The tolerance is 2^-20, about 9.5e-7, and grows with sums above 1. A sum of 0.9999995
        // passes, while 0.999999 is off by 1e-6 and is refused.
        if (!(std::abs(sum - 1.0) <= std::max(sum, 1.0) * tolerance)) {
            refuse("Turbid aggregation leaf-area weights must be normalized");
        }
    }
}

void TurbidAggregationRequest::validate_against(const TurbidStateView& state, const TurbidSamplePoolView& pool,
                                                const TurbidDomainView& domain) const {
    validate();
    state.validate_against_pool(pool, domain, token);
    if (pool.sampling_revision != sampling_revision) refuse("sampling revision mismatch");
    // The indices were checked against source_sample_count only, so this match is what keeps the
    // reads of pool.samples below in range.
    if (pool.samples.count != source_sample_count) {
        refuse("Turbid aggregation source count is incompatible with sample pool");
    }
    for (std::uint64_t g = 0; g < groups.count; ++g) {
        const TurbidAggregationGroup& group = groups.data[g];
        const std::uint64_t begin = group_offsets.data[g];
        const std::uint64_t end = group_offsets.data[g + 1];
        // The whole area of the group must be known before any share can be computed, hence two
        // passes over the entries. Samples of area 0.5 and 1.5 add up to 2 and give shares of 0.25
        // and 0.75.
        double area = 0.0;
        for (std::uint64_t e = begin; e < end; ++e) {
            const TurbidLeafAreaSample& sample = pool.samples.data[sample_indices.data[e]];
            if (sample.instance_id != group.instance_id || sample.model_id != group.model_id) {
                refuse("Turbid aggregation group does not match authoritative sample owner");
            }
            area += sample.weight;
        }
        // Each given weight may differ from the exact share by the rounding
        // to float plus two float steps either side of it.
        double exact_sum = 0.0, given_sum = 0.0, error_sum = 0.0, bound_sum = 0.0;
        for (std::uint64_t e = begin; e < end; ++e) {
            const double exact = pool.samples.data[sample_indices.data[e]].weight / area;
            const float rounded = static_cast<float>(exact);
            // The negated test catches a share too small for a float, which rounds to 0, and also
            // the NaN from 0 / 0 when the group's area is 0.
            if (!(rounded > 0.0f)) refuse("authoritative Turbid leaf-area weight is not representable");
            const double above = std::nextafter(rounded, std::numeric_limits<float>::infinity());
            const double below = std::nextafter(rounded, 0.0f);
            // The float steps up and down differ at powers of two, so the larger one counts. For a
            // share of 0.25 they are 2^-25 and 2^-26, the rounding error is 0, and the given
            // weight may be off by 2^-24.
            const double bound = std::abs(rounded - exact) + 2.0 * std::max(above - rounded, rounded - below);
            const double given = weights.data[e];
            const double error = std::abs(given - exact);
            if (error > bound) refuse("Turbid aggregation leaf-area weights do not match authoritative samples");
            exact_sum += exact;
            given_sum += given;
            error_sum += error;
            bound_sum += bound;
        }
        // The allowances add up over the group: shares of 0.25 and 0.75 allow 2^-24 + 2^-23, about
        // 1.8e-7, which is tighter than the 2^-20 of validate().
        if (error_sum > bound_sum || std::abs(given_sum - exact_sum) > bound_sum) {
            refuse("Turbid aggregation leaf-area weights exceed group error bounds");
        }
    }
}

}  // namespace orvik::turbid
