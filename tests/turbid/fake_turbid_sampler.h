// A candidate generator for the registry tests that needs no backend.
#pragma once

#include "core/execution_record.h"
#include "turbid/leaf_area_sampling.h"

#include <cstdint>
#include <span>

namespace orvik::test {

// Every candidate is accepted at a point of the unit cube drawn from the
// owner's stream key (so from the seed) and the candidate index alone, as a
// backend's generator must; tamper moves candidate 0 of every later run.
struct FakeSampler {
    bool tamper = false;

    turbid::TurbidSampler sampler() {
        return [this](const turbid::TurbidDomainRequestView& view) {
            const turbid::TurbidSamplingExecution execution{orvik::kNativeBackendEmbree, "test.turbid_sampling", 1};
            return turbid::execute_turbid_sampling(
                view, execution,
                [this](const turbid::TurbidSamplingOwnerPlan& owner, std::uint32_t first,
                       std::span<turbid::TurbidSamplingCandidate> out) {
                    for (std::uint32_t k = 0; k < out.size(); ++k) {
                        const std::uint32_t index = first + k;
                        const std::uint32_t h = owner.stream_key ^ (index * 2654435761u);
                    // Strictly inside the cube: 0.01 to 0.99 on each axis.
                        const auto coord = [h](std::uint32_t salt) {
                            return 0.01f + 0.98f * float((h * salt) >> 8) / 16777216.0f;
                        };
                        out[k] = {{coord(3), coord(5), coord(7)}, {0, 0, 1}, index, turbid::kTurbidCandidateAccepted};
                        if (tamper && index == 0) out[k].position[0] = 0.5f;
                    }
                });
        };
    }
};

}  // namespace orvik::test
