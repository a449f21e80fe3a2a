// The shared Turbid process protocol over the CPU scene's own state commit
// and checkpoints: a failure at the packaging checkpoint or inside the
// commit leaves the published state and the counters as they were.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "physiology/turbid_process_hooks.h"
#include "tests/physiology/turbid_process_stubs.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

using namespace orvik::turbid;
using orvik::embree::EmbreeSceneManager;
using orvik::test::outcome;

// A scene with the cube domain drawn by the CPU sampler, and hooks whose
// run publishes every field at `value` on a copy of the live store.
struct CpuProtocol {
    EmbreeSceneManager scene;
    std::uint64_t domain_id = 0;
    int releases = 0;

    CpuProtocol() {
        TurbidDomainRegistry staged = scene.turbid_tables().domains;
        domain_id = orvik::test::build_cube_domain(staged, &orvik::embree::run_turbid_sampling);
        scene.commit_turbid_domains(staged, staged.domain_ids());
    }

    std::string run(float value, TurbidStateToken& produced) {
        const TurbidProcessHooks<EmbreeSceneManager, int, StagedTurbidState> hooks{
            [value](const EmbreeSceneManager& s, const TurbidDomain& domain, const int&, const TurbidStateToken&) {
                StagedTurbidState staged;
                staged.store = s.turbid_tables().states;
                staged.token =
                    staged.store.publish(domain, orvik::test::turbid_state_input(domain.pool.samples.size(), value));
                return staged;
            },
            [](EmbreeSceneManager& s, StagedTurbidState& staged) { s.commit_turbid_states(staged.store); },
            [this](StagedTurbidState&) { ++releases; },
        };
        const TurbidDomain& domain = scene.turbid_tables().domains.find(domain_id);
        return outcome([&] {
            produced = run_turbid_process(scene, domain, 0, TurbidStateToken{}, hooks,
                                          [](const StagedTurbidState& staged) { return staged.token; });
        });
    }

    bool current(const TurbidStateToken& token) const {
        return state_token_is_current(scene.turbid_tables().states, token, scene.turbid_tables().domains);
    }
    // aggregate_download_count, commit_count.
    std::pair<std::uint64_t, std::uint64_t> counters() const {
        const TurbidStateCounters c = scene.turbid_state_residency().counters;
        return {c.aggregate_download_count, c.commit_count};
    }
};

TEST(CpuTurbidProcessProtocol, AFailedCommitKeepsThePublishedStateAndCounters) {
    for (const std::string stage : {"state_packaging", "derived_prune_stage"}) {
        SCOPED_TRACE(stage);
        CpuProtocol p;
        TurbidStateToken first;
        ASSERT_EQ(p.run(1.0f, first), "ok");
        EXPECT_TRUE(p.current(first));
        EXPECT_EQ(p.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));

        p.scene.set_turbid_commit_failure(stage);
        TurbidStateToken second;
        EXPECT_EQ(p.run(2.0f, second), "runtime: Injected Embree Turbid commit failure: " + stage);
        EXPECT_EQ(p.releases, 2);
        EXPECT_TRUE(p.current(first));
        EXPECT_EQ(p.counters(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));

        // The failure fired once: the retry replaces the state.
        ASSERT_EQ(p.run(2.0f, second), "ok");
        EXPECT_EQ(second.state_id, first.state_id);
        EXPECT_EQ(second.state_revision, first.state_revision + 1);
        EXPECT_FALSE(p.current(first));
        EXPECT_TRUE(p.current(second));
        EXPECT_EQ(p.counters(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
        EXPECT_EQ(p.releases, 3);
    }
}

}  // namespace
