/*
 * Checks how a CPU scene takes over a registry of sampled domains as one step. The tests build
 * domains in a registry apart from the scene, usually a copy of the scene's own, and commit it
 * with a list of domain ids. The list decides which domains stay resident, and its order decides
 * the order of new generation numbers. Success and refusal are both judged from the scene's
 * residency entries, its counters and its live registry.
 */
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/turbid/turbid_sampling.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik;
using orvik::test::expect_error;

// One domain of the CPU sampler: a unit cube, 8 samples per owner, under key.
turbid::TurbidDomainSummary build_committed_domain(turbid::TurbidDomainRegistry& registry, std::uint64_t key,
                                                   std::uint64_t seed = 1) {
    const test::BoundaryRequest r(1, test::cube());
    turbid::TurbidDomainRequestView v = r.view();
    v.domain_key = key;
    v.descriptor = turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, 8, seed);
    v.sampling_revision = 1;
    // The key decides between building and updating: a known key with another seed resamples the
    // existing domain under its old id and raises its revision.
    return registry.build_or_update(v, &embree::run_turbid_sampling);
}

using Entry = std::vector<std::uint64_t>;  // domain id, resident revision, generation

std::vector<Entry> entries(const embree::EmbreeSceneManager& scene) {
    std::vector<Entry> out;
    for (const auto& e : scene.turbid_domain_residency().domains) {
        out.push_back({e.domain_id, e.resident_revision, e.buffer_generation_id});
    }
    return out;
}

// generation_count, commit_count.
Entry counters(const embree::EmbreeSceneManager& scene) {
    const turbid::TurbidDomainCounters c = scene.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count + c.upload_count + c.free_count, 0u) << "nothing is uploaded on the CPU";
    return {c.generation_count, c.commit_count};
}

// Three commits on one scene, each starting from a copy of its live registry, so that ids,
// revisions and generations carry on from one commit to the next.
TEST(EmbreeTurbidDomainCommit, GenerationsFollowResidentRevisionsInListOrder) {
    embree::EmbreeSceneManager scene;
    EXPECT_TRUE(entries(scene).empty());
    EXPECT_EQ(counters(scene), (Entry{0, 0}));

    turbid::TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const std::uint64_t a = build_committed_domain(staged, 1).domain_id;
    const std::uint64_t b = build_committed_domain(staged, 2).domain_id;
    // Listed b first: b gets generation 1.
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{b, a});
    // An entry {a, 1, 2} reads as domain a at revision 1 with generation 2. The report puts a
    // first although the commit listed b first.
    EXPECT_EQ(entries(scene), (std::vector<Entry>{{a, 1, 2}, {b, 1, 1}}));
    EXPECT_EQ(counters(scene), (Entry{2, 1}));
    EXPECT_EQ(scene.turbid_tables().domains.domain_ids(), (std::vector<std::uint64_t>{a, b}));

    // Unchanged a keeps its generation; resampled b and new c get 3 and 4.
    staged = scene.turbid_tables().domains;
    // Seed 7 in place of 1 under the same key resamples b, which takes its revision from 1 to 2.
    build_committed_domain(staged, 2, 7);
    const std::uint64_t c = build_committed_domain(staged, 3).domain_id;
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{a, b, c});
    // Numbering goes on after the 2 generations already given, and a uses none up, so b gets 3 and
    // c gets 4.
    EXPECT_EQ(entries(scene), (std::vector<Entry>{{a, 1, 2}, {b, 2, 3}, {c, 1, 4}}));
    EXPECT_EQ(counters(scene), (Entry{4, 2}));

    // A domain left out of the list loses its entry.
    staged = scene.turbid_tables().domains;
    // The staged registry still contains a and b; it is the list alone that drops them. No
    // generation is given out, so only the commit count moves, from 2 to 3.
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{c});
    EXPECT_EQ(entries(scene), (std::vector<Entry>{{c, 1, 4}}));
    EXPECT_EQ(counters(scene), (Entry{4, 3}));
}

TEST(EmbreeTurbidDomainCommit, RefusesBeforeAnythingChanges) {
    embree::EmbreeSceneManager scene;
    turbid::TurbidDomainRegistry first;
    const std::uint64_t a = build_committed_domain(first, 1).domain_id;
    scene.commit_turbid_domains(first, std::vector<std::uint64_t>{a});

    turbid::TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const std::uint64_t b = build_committed_domain(staged, 2).domain_id;
    // Resampling a in the staged copy gives it build count 2 there while the live one stays at 1,
    // which lets the check below notice a staged domain that leaked into the scene.
    build_committed_domain(staged, 1, 5);
    const auto unchanged = [&] {
        EXPECT_EQ(entries(scene), (std::vector<Entry>{{a, 1, 1}}));
        EXPECT_EQ(counters(scene), (Entry{1, 1}));
        EXPECT_EQ(scene.turbid_tables().domains.domain_ids(), std::vector<std::uint64_t>{a});
        EXPECT_EQ(scene.turbid_tables().domains.find(a).build_count, 1u);
    };
    // The valid id a comes before the unknown b + 1, so a commit that worked through the list
    // piece by piece would leave traces of a.
    expect_error<std::invalid_argument>(
        [&] { scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{a, b + 1}); },
        "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    unchanged();
    expect_error<std::invalid_argument>(
        [&] { scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{b, a, b}); },
        "duplicate TurbidDomain in atomic commit");
    unchanged();
    // Each name stops the commit at another step. The same staged registry serves every round and
    // the final commit, so a failure must not use it up either.
    for (const char* stage : {"derived_prune_stage", "table_stage", "table_replace", "removal"}) {
        // An armed name that no checkpoint uses stays armed; the last one counts.
        scene.set_turbid_commit_failure("packaging");
        scene.set_turbid_commit_failure(stage);
        expect_error<std::runtime_error>([&] { scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{a, b}); },
                                         std::string("Injected Embree Turbid commit failure: ") + stage);
        unchanged();
    }
    // Succeeds with nothing disarmed, as each armed failure fired once. The generations 2 and 3
    // follow directly on 1, so the refused commits used up no numbers.
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{a, b});
    EXPECT_EQ(entries(scene), (std::vector<Entry>{{a, 2, 2}, {b, 1, 3}}));
    EXPECT_EQ(scene.turbid_tables().domains.find(a).build_count, 2u);
}

}  // namespace
