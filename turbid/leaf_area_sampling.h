// Leaf-area integration points of a Turbid domain: the plan that proves and
// measures every owner's closed boundary, and the sampler that takes a
// backend's candidates in index order until each owner has its budget.
#pragma once

#include "core/device/turbid_sampling_candidate.h"
#include "core/execution_record.h"
#include "turbid/closed_boundary.h"
#include "turbid/domain_request.h"
#include "turbid/sample_pool.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvik::turbid {

struct TurbidSamplingOwnerPlan {
    TurbidComponent component;
    ClosedTriangleBoundary boundary;  // world space
    double closed_volume = 0.0;       // positive
    float sample_weight = 0.0f;       // leaf area per accepted sample
    std::uint32_t stream_key = 0;     // seeds the owner's candidate stream
    std::uint32_t owner_tag = 0;      // high word of the owner's sample ids
};

struct TurbidSamplingPlan {
    TurbidDomainDescriptor descriptor;  // sample_budget is per owner
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t candidate_limit = 0;  // most candidates tested per owner
    std::vector<TurbidSamplingOwnerPlan> owners;
};

// Who ran a sampling.
struct TurbidSamplingExecution {
    NativeBackend backend = kNativeBackendEmbree;
    std::string executor;
    std::uint8_t valid = 0;
};

// The samples of a domain, owner by owner, each owner's in acceptance order.
struct TurbidSamplePool {
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidDomainDescriptor descriptor;
    std::vector<TurbidLeafAreaSample> samples;
    std::vector<TurbidSampleOwner> owners;
    std::vector<std::uint64_t> owner_offsets;      // owners + 1 rows into samples
    std::vector<std::uint32_t> candidates_tested;  // per owner
    NativeBackend backend = kNativeBackendEmbree;
    std::string executor;
    std::uint8_t native = 0;

    TurbidSamplePoolView view() const;
};

// Fills every record of the buffer with candidate first + k of the owner's
// stream. A candidate may depend only on the owner entry and its index.
using TurbidCandidateGenerator = std::function<void(const TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                                                    std::span<TurbidSamplingCandidate> records)>;

// The owner's candidate-stream seed: the seed and ids chained through
// lowbias32, so it changes with the seed.
std::uint32_t turbid_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t model_id);
// The owner's sample-id tag: the ids alone, so sample ids survive a new seed.
std::uint32_t turbid_owner_tag(std::uint64_t instance_id, std::uint64_t model_id);

// The candidates tested per owner when a request names no limit: 1024 per
// accepted sample, all-ones past the 32-bit range.
std::uint32_t default_turbid_candidate_limit(std::uint32_t sample_budget);

// A module's sampling executor on a request: its generator around
// execute_turbid_sampling below.
using TurbidSampler = std::function<TurbidSamplePool(const TurbidDomainRequestView& request)>;

// Validates the request and every owner's boundary and measures it.
// std::invalid_argument for the request, geometry and collision faults;
// std::overflow_error when a leaf area or weight is not a positive finite
// float.
TurbidSamplingPlan plan_turbid_sampling(const TurbidDomainRequestView& request);

// Plans, then draws each owner's budget from the generator in chunks of
// four budgets. Refused candidates, too few acceptances and an invalid
// execution are std::runtime_error; nothing is kept on failure.
TurbidSamplePool execute_turbid_sampling(const TurbidDomainRequestView& request,
                                         const TurbidSamplingExecution& execution,
                                         const TurbidCandidateGenerator& generator);

}  // namespace orvik::turbid
