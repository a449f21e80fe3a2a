// The borrowed view of a domain's leaf-area sample pool and its checks,
// alone and against the domain it was drawn for.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/sampling_descriptor.h"

#include <cstdint>

namespace orvik::turbid {

struct TurbidSampleOwner {
    std::uint64_t instance_id = kMissingStableId;
    std::uint64_t model_id = kMissingStableId;
    std::uint64_t medium_id = kMissingStableId;
};

// Throws std::invalid_argument for no owners, a missing id, or an owner
// repeating an earlier one's (instance, model) pair or medium; the first
// offending pair in owner order names the message.
void validate_turbid_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count);

// Returns owners x budget, the sample count of a full pool; throws
// std::invalid_argument "Turbid accepted samples" followed by " size
// overflows size_t" or " exceeds native device indexing".
std::uint64_t checked_turbid_accepted_sample_count(std::uint64_t owners, std::uint32_t sample_budget);

inline constexpr std::uint32_t kTurbidSamplePoolContractRevision = 1;

struct TurbidSamplePoolView {
    std::uint32_t contract_revision = kTurbidSamplePoolContractRevision;
    std::uint8_t sample_kind = 0;  // 0: scientific leaf-area integration points, the only kind
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidDomainDescriptor descriptor;
    TurbidBuffer<TurbidLeafAreaSample> samples;
    TurbidBuffer<TurbidSampleOwner> owners;
    TurbidBuffer<std::uint64_t> owner_offsets;  // one row per owner into samples

    // Both throw std::invalid_argument (std::overflow_error for an oversized
    // budget) at the first broken rule.
    void validate() const;
    // The domain's check, this pool's, then the revisions, owners and
    // property ids against the domain's components.
    void validate_against(const TurbidDomainView& domain) const;
};

}  // namespace orvik::turbid
