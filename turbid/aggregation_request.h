// The contract view of an aggregation of one Turbid state over groups of its
// samples. Reductions never take groups from a caller: they derive the
// default one (one group per pool owner, leaf-area weights) and check it in
// full against the state and its pool before use.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/sample_pool.h"
#include "turbid/state_token.h"
#include "turbid/state_view.h"

#include <cstdint>

namespace orvik::turbid {

inline constexpr std::uint32_t kTurbidAggregationContractRevision = 1;

struct TurbidAggregationGroup {
    std::uint64_t instance_id = kMissingStableId;
    std::uint64_t model_id = kMissingStableId;
};

struct TurbidAggregationRequest {
    std::uint32_t contract_revision = kTurbidAggregationContractRevision;
    std::uint8_t grouping = 0;   // 0: instance-component groups, the only kind
    std::uint8_t weighting = 0;  // 0: leaf-area weights, the only kind
    TurbidStateToken token;
    std::uint64_t sampling_revision = 0;
    std::uint64_t source_sample_count = 0;
    TurbidBuffer<TurbidAggregationGroup> groups;
    TurbidBuffer<std::uint64_t> group_offsets;   // groups + 1 rows into sample_indices
    TurbidBuffer<std::uint32_t> sample_indices;  // into the state's samples
    TurbidBuffer<float> weights;                 // per entry of sample_indices, summing to 1 per group

    // Throws std::invalid_argument at the first broken rule: every source
    // sample assigned once, distinct groups with stable ids, finite
    // non-negative weights normalised per group within 2^-20.
    void validate() const;
    // The above, the state against the pool, then every group against the
    // owners of its pool samples and every weight against the pool's own
    // normalised weight within float rounding.
    void validate_against(const TurbidStateView& state, const TurbidSamplePoolView& pool,
                          const TurbidDomainView& domain) const;
};

}  // namespace orvik::turbid
