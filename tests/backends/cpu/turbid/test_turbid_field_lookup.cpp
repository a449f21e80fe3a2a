/*
 * Checks lookups in a resident field of orientation bins over a tree of cells, and the commit that
 * makes such a field resident. The descent to a cell is compared with a plain scan over the
 * owner's cells, then the values are checked, including the climb to an ancestor when a leaf's bin
 * is empty. The last tests cover refused points, tokens that a new state makes stale, and commits
 * that fail at a chosen step. A scene object supplies the domain, the state and the field for each
 * test.
 */
#include "tests/backends/cpu/turbid/turbid_field_scene.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/stale_tokens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;

using orvik::test::kFieldSceneBudget;
using orvik::test::kStaleFieldOutcome;
using orvik::test::LookupScene;

// The rule the descent must agree with: every cell of the owner whose path
// is the point's code at its depth, the deepest (first on ties).
std::uint32_t deepest_by_scan(const TurbidField& field, std::uint32_t owner, const float p[3]) {
    // The owner's cells are the index range from its offset up to the next owner's. The first of
    // them is taken without a test, so the scan is right only if that cell contains every point,
    // as a root does.
    std::uint32_t best = static_cast<std::uint32_t>(field.owner_cell_offsets[owner]);
    for (std::uint64_t c = best + 1; c < field.owner_cell_offsets[owner + 1]; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        // The point is coded at the depth of the cell under test, since a path can only be
        // compared with a code of the same depth. The strict comparison of depths keeps the first
        // cell on ties.
        if (morton_code_in_bounds(p, field.owner_bounds[owner], cell.depth) == cell.path &&
            cell.depth > field.cells[best].depth) {
            best = static_cast<std::uint32_t>(c);
        }
    }
    return best;
}

TEST(TurbidFieldLookup, TheDescentFindsTheDeepestContainingCell) {
    LookupScene scene;
    const TurbidField& field = scene.field(scene.build_field());
    // A tree of a few cells would let a wrong descent pass, so the test insists on a field that
    // was really subdivided.
    ASSERT_GT(field.cells.size(), 20u);
    // The fixed seed gives the same points in every run with the same library, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // Beyond the bounds too: such points take the border cells.
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    std::uint32_t deep = 0;
    for (int i = 0; i < 4000; ++i) {
        const float p[3] = {u(rng), u(rng), u(rng)};
        const std::uint32_t expected = deepest_by_scan(field, 0, p);
        ASSERT_EQ(deepest_turbid_field_cell(field, 0, p), expected) << p[0] << " " << p[1] << " " << p[2];
        // Adds 1 for a point whose cell lies deeper than 1; the check after the loop makes sure
        // that the agreement was not reached on shallow cells only.
        deep += field.cells[expected].depth > 1;
    }
    EXPECT_GT(deep, 100u);
    // Every sample position lies in a leaf that counted it.
    const TurbidDomain& domain = scene.turbid_tables().domains.find(scene.domain_id);
    // The samples built the field, so the cell found at a sample's position must be a leaf with at
    // least that sample in it.
    for (const TurbidLeafAreaSample& s : domain.pool.samples) {
        const TurbidFieldCell& cell = field.cells[deepest_turbid_field_cell(field, 0, s.position)];
        EXPECT_EQ(cell.leaf, 1);
        EXPECT_GT(cell.sample_count, 0u);
    }
}

TEST(TurbidFieldLookup, ValuesAreBinMeansFromTheNearestPopulatedCell) {
    LookupScene scene;
    const TurbidFieldToken token = scene.build_field(kFieldSceneBudget, {6, 2, 3});
    const TurbidField& field = scene.field(token);
    struct Case {
        TurbidFieldChannel channel;
        float expected;
    };
    const TurbidDomain& domain = scene.turbid_tables().domains.find(scene.domain_id);
    // The three channels expect different values, so reading the wrong channel cannot pass
    // unnoticed.
    for (const Case& c : {Case{TurbidFieldChannel::source, 57.0f}, Case{TurbidFieldChannel::direct, 53.0f},
                          Case{TurbidFieldChannel::diffuse, 54.0f}}) {
        // At a sample, with its own normal, its own leaf bin answers.
        const TurbidLeafAreaSample& s = domain.pool.samples[5];
        // Using the sample's own normal selects the bin this sample filled. Equal depths then mean
        // that the lookup had no need to climb.
        const auto r = scene.lookup_resident_turbid_field(token, s.position, s.normal, 1, c.channel, nullptr).at(0);
        EXPECT_FLOAT_EQ(r.value, c.expected);
        EXPECT_EQ(r.matched_depth, r.fallback_depth);
        EXPECT_GT(r.matched_depth, 0u);
    }
    // The probe the build recorded lies in a leaf whose bin is empty.
    ASSERT_GT(field.ancestor_fallback_count, 0u);
    // The matched depth is that of the leaf holding the point, the fallback depth that of the
    // ancestor that answered, so a smaller fallback depth proves the climb.
    const auto r = scene.lookup(token, field.fallback_probe_position, field.fallback_probe_normal);
    EXPECT_LT(r.fallback_depth, r.matched_depth);
    EXPECT_FLOAT_EQ(r.value, 57.0f);

    // A bin empty up to the root has no value anywhere.
    const std::uint32_t bin = turbid_field_orientation_bin(field.fallback_probe_normal.data());
    // The bin comes from the same normal the lookup uses. Clearing its weight in every cell, the
    // root included, leaves the climb nowhere to end, and the lookup must throw instead of
    // dividing by zero weight.
    for (TurbidFieldCell& cell : scene.mutable_turbid_tables().fields.find_mutable(token.field_id).cells) {
        cell.bins[bin].weight = 0.0;
    }
    EXPECT_EQ(outcome([&] { scene.lookup(token, field.fallback_probe_position, field.fallback_probe_normal); }),
              "invalid: Turbid field orientation has no populated ancestor");
}

TEST(TurbidFieldLookup, RefusalsOfPointsAndTokens) {
    LookupScene scene;
    const TurbidFieldToken token = scene.build_field();
    struct Case {
        const char* what;
        std::array<float, 3> position;
        std::array<float, 3> normal;
        std::string expected;
    };
    const Case cases[] = {
        {"inside", {0.5f, 0.5f, 0.5f}, {0, 0, 1}, "ok"},
        {"outside", {5, 5, 5}, {0, 0, 1}, "invalid: Turbid field lookup is outside every field owner"},
        {"zero normal", {0.5f, 0.5f, 0.5f}, {0, 0, 0}, "invalid: Turbid field lookup normal is zero"},
    };
    // The first row is the control: the same token answers there, so the other two refusals come
    // from the point and the normal.
    for (const Case& c : cases) EXPECT_EQ(outcome([&] { scene.lookup(token, c.position, c.normal); }), c.expected);

    // The point and normal are those of the accepted row. Only the newly published state differs,
    // and it is enough to make the field's token stale.
    scene.publish(2.0f);
    EXPECT_EQ(outcome([&] { scene.lookup(token, {0.5f, 0.5f, 0.5f}, {0, 0, 1}); }), kStaleFieldOutcome);
}

// Builds one field, reuses it, fails to replace it at three steps and then replaces it, reading
// the counters after each stage.
TEST(EmbreeTurbidFieldCommit, CountsGenerationsAndFailsWhole) {
    LookupScene scene;
    const TurbidFieldResidencyReport empty = scene.turbid_field_residency();
    EXPECT_TRUE(empty.fields.empty());
    EXPECT_EQ(empty.counters.commit_count, 0u);

    const TurbidFieldToken first = scene.build_field();
    scene.build_field();  // reused: no new generation
    TurbidFieldResidencyReport r = scene.turbid_field_residency();
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].field_id, first.field_id);
    EXPECT_EQ(r.fields[0].domain_id, scene.domain_id);
    EXPECT_EQ(r.fields[0].buffer_generation_id, 1u);
    EXPECT_EQ(r.counters.generation_count, 1u);
    // The reused build still counts as a commit, so there are 2 commits for 1 generation.
    EXPECT_EQ(r.counters.commit_count, 2u);

    for (const char* stage : {"field_table_stage", "field_table_replace", "field_removal"}) {
        scene.set_turbid_commit_failure(stage);
        // The changed budget asks for a different field, so the build cannot be answered by reuse
        // and has to go through the replacing steps.
        EXPECT_EQ(outcome([&] { scene.build_field(kFieldSceneBudget + 1); }),
                  std::string("runtime: Injected Embree Turbid commit failure: ") + stage);
        const TurbidFieldResidencyReport after = scene.turbid_field_residency();
        EXPECT_EQ(after.counters.commit_count, 2u) << stage;
        EXPECT_EQ(after.fields[0].field_revision, 1u) << stage;
        // The old token must still answer, which shows that the live field itself survived and not
        // just its counters.
        EXPECT_EQ(outcome([&] { scene.lookup(first, {0.5f, 0.5f, 0.5f}, {0, 0, 1}); }), "ok") << stage;
    }
    const TurbidFieldToken second = scene.build_field(kFieldSceneBudget + 1);
    r = scene.turbid_field_residency();
    EXPECT_EQ(second.field_revision, 2u);
    EXPECT_EQ(r.fields[0].buffer_generation_id, 2u);
    EXPECT_EQ(r.counters.generation_count, 2u);
    // 2 commits before the failures plus this one make 3; had the three failed attempts been
    // counted, it would be 6.
    EXPECT_EQ(r.counters.commit_count, 3u);
    // The device counters of a host-resident backend stay 0.
    EXPECT_EQ(r.counters.allocation_count + r.counters.upload_count + r.counters.free_count +
                  r.counters.device_assembly_count + r.counters.device_lookup_count,
              0u);
}

}  // namespace
