// A CPU scene manager with one committed Turbid domain and fields built
// through its commits, for the field tests.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/field_lookup.h"
#include "turbid/leaf_area_sampling.h"

#include <array>
#include <utility>
#include <cstdint>
#include <vector>

namespace orvik::test {

using namespace orvik::turbid;

inline constexpr std::uint32_t kFieldSceneSamples = 200;
inline constexpr std::uint64_t kFieldSceneBudget = std::uint64_t(1) << 26;

// A scene with one committed unit-cube domain (relations synthesized) and a
// state published on it: every sample's field f is 1 + f sunlit and
// 101 + f shaded at p_sun 0.5, so every bin's mean of f is 51 + f.
struct LookupScene : orvik::embree::EmbreeSceneManager {
    using orvik::embree::EmbreeSceneManager::mutable_turbid_tables;
    std::uint64_t domain_id = 0;
    TurbidStateToken state;

    LookupScene() {
        TurbidDomainRegistry domains = turbid_tables().domains;
        BoundaryRequest r(1, cube());
        TurbidDomainRequestView v = r.view();
        v.domain_key = 1;
        v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kFieldSceneSamples, 3);
        v.descriptor.max_samples_per_leaf_cell = 4;
        v.sampling_revision = 1;
        domain_id = domains.build_or_update(v, &orvik::embree::run_turbid_sampling).domain_id;
        domains.synthesize_relations();
        commit_turbid_domains(domains, std::vector<std::uint64_t>{domain_id});
        state = publish(1.0f);
    }
    TurbidStateToken publish(float value) { return publish(turbid_state_input(kFieldSceneSamples, value)); }
    TurbidStateToken publish(TurbidStateInput input) {
        TurbidStateStore states = turbid_tables().states;
        state = states.publish(turbid_tables().domains.find(domain_id), std::move(input));
        commit_turbid_states(states);
        return state;
    }
    const TurbidDomain& domain() const { return turbid_tables().domains.find(domain_id); }
    TurbidFieldToken build_field(std::uint64_t budget = kFieldSceneBudget, TurbidFieldChannels channels = {}) {
        TurbidFieldRegistry staged = turbid_tables().fields;
        const TurbidFieldToken token =
            staged.build_or_reuse(turbid_tables().domains, turbid_tables().states, state, channels, budget);
        commit_turbid_fields(staged);
        return token;
    }
    const TurbidField& field(const TurbidFieldToken& token) const {
        return turbid_tables().fields.find(token.field_id);
    }
    TurbidFieldLookupResult lookup(const TurbidFieldToken& token, std::array<float, 3> p, std::array<float, 3> n,
                                   TurbidFieldChannel channel = TurbidFieldChannel::source) const {
        return lookup_resident_turbid_field(token, p.data(), n.data(), 1, channel, nullptr).at(0);
    }
};

}  // namespace orvik::test
