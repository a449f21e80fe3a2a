// Leaf-area sampling of Turbid domains on the CPU: the candidate generator
// (a parallel loop over the owner's candidate stream) and the sampling entry
// that runs the shared sampler with it.
#pragma once

#include "core/shading/turbid_candidate.h"
#include "turbid/leaf_area_sampling.h"

#include <cstdint>
#include <span>

namespace orvik::embree {

// The stream of an owner's plan entry; borrows the entry's boundary.
TurbidCandidateStream turbid_candidate_stream(const turbid::TurbidSamplingOwnerPlan& owner);

// Fills records[i] with candidate start + i on the host team, polling for an
// interrupt between chunks; the records do not depend on the thread count
// or schedule.
void generate_turbid_candidates(const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t start,
                                std::span<turbid::TurbidSamplingCandidate> records);

// The shared sampler with this generator, as executor
// "embree.cpp.turbid_sampling".
turbid::TurbidSamplePool run_turbid_sampling(const turbid::TurbidDomainRequestView& request);

}  // namespace orvik::embree
