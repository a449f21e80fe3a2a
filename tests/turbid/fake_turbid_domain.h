// A domain request around the unit cube and a sampler that accepts every
// candidate, for tests that need a registered domain without a backend.
#pragma once

#include "tests/turbid/boundary_meshes.h"
#include "turbid/domain_registry.h"

#include <cstdint>
#include <span>

namespace orvik::test {

// Every candidate is accepted at a point of the unit cube drawn from the
// owner's stream key (so from the seed) and the candidate index alone, as a
// backend's generator must; tamper moves candidate 0 of every later run.
struct FakeTurbidSampler {
    bool tamper = false;

    turbid::TurbidSampler sampler() {
        using namespace orvik::turbid;
        return [this](const TurbidDomainRequestView& view) {
            const TurbidSamplingExecution execution{orvik::kNativeBackendEmbree, "test.turbid_sampling", 1};
            return execute_turbid_sampling(
                view, execution,
                [this](const TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                       std::span<TurbidSamplingCandidate> out) {
                    for (std::uint32_t k = 0; k < out.size(); ++k) {
                        const std::uint32_t index = first + k;
                        const std::uint32_t h = owner.stream_key ^ (index * 2654435761u);
                        // Strictly inside the cube: 0.01 to 0.99 on each axis.
                        const auto coord = [h](std::uint32_t salt) {
                            return 0.01f + 0.98f * float((h * salt) >> 8) / 16777216.0f;
                        };
                        out[k] = {{coord(3), coord(5), coord(7)}, {0, 0, 1}, index, kTurbidCandidateAccepted};
                        if (tamper && index == 0) out[k].position[0] = 0.5f;
                    }
                });
        };
    }
};

// The unit-cube request of n components with its sampling words.
struct UnitCubeDomainRequest : BoundaryRequest {
    std::uint64_t key = 77;
    turbid::TurbidDomainDescriptor descriptor =
        turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, 16, 1);
    std::uint64_t sampling_revision = 1;

    explicit UnitCubeDomainRequest(std::uint64_t n = 1) : BoundaryRequest(n, cube()) {}

    turbid::TurbidDomainRequestView view() const {
        turbid::TurbidDomainRequestView v = BoundaryRequest::view();
        v.domain_key = key;
        v.descriptor = descriptor;
        v.sampling_revision = sampling_revision;
        return v;
    }
};

}  // namespace orvik::test
