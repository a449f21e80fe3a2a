/*
 * Checks the octree that groups each owner's leaf samples into cells with orientation bins. The
 * first tests cover the pure pieces: the bin of a normal, the Morton code of a position and the
 * byte formula. The topology tests then run plan() on small fixtures and compare cells, bin sums,
 * budget refusals and ancestor fallbacks with values worked out by hand. The last ones cover the
 * bounds taken from scene relations and the defaults of a new field. Where a plan is refused, the
 * tests also look at which cells had been appended by then.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_field_fixture.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/domain_registry.h"
#include "turbid/scene_relations.h"
#include "turbid/state.h"
#include "turbid/turbid_field.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace orvik::turbid;
using orvik::test::outcome;

using orvik::test::FieldFixture;
using orvik::test::kAllOnes;
using orvik::test::kInf;
using orvik::test::kNaN;
using orvik::test::kUnitCube;
using orvik::test::Leaf;

// n leaves spread over distinct points of the unit cube.
std::vector<Leaf> spread(int n, std::array<float, 3> normal = {0, 0, 1}) {
    // The half step keeps t strictly between 0 and 1, and x = t differs for each leaf, so the
    // points are distinct. For n = 4, t is 0.125, 0.375, 0.625 and 0.875, and the second leaf lies
    // at (0.375, 0.125, 0.625).
    std::vector<Leaf> leaves;
    for (int k = 0; k < n; ++k) {
        const float t = (k + 0.5f) / float(n);
        leaves.push_back({{t, std::fmod(t * 3.0f, 1.0f), std::fmod(t * 7.0f, 1.0f)}, normal});
    }
    return leaves;
}

// The bin is 8 x zenith + azimuth, with zenith steps of 22.5 degrees and azimuth steps of 45. The
// normal (1, 1, 0) is horizontal, so it takes the last zenith row, 3, and its azimuth of 45
// degrees is step 1: 8 x 3 + 1 = 25.
TEST(TurbidFieldOrientationBin, FoldsTheNormalAndBinsFourZenithByEightAzimuth) {
    struct Case {
        std::array<float, 3> normal;
        std::uint32_t bin;
    };
    // A horizontal normal sits exactly on the upper zenith limit and must stay in row 3 instead of
    // opening a fifth one. The length of the normal has no effect, as (0, 0, 7) shows.
    const Case cases[] = {
        {{0, 0, 1}, 0},
        {{1, 0, 0}, 24},
        {{-1, 0, 0}, 28},
        {{0, 1, 0}, 26},
        {{0, -1, 0}, 30},
        {{0, 0, -1}, 0},
        {{0, 0, 7}, 0},
        {{1, 1, 0}, 25},
        {{0.3f, -0.2f, -0.9f}, 3},  // folded to (-0.3, 0.2, 0.9): phi in the fourth octant
        {{1, 0, 0.3f}, 24},
        // The sign of a zero never moves the azimuth, so a normal and its
        // negation always share a bin.
        {{-0.0f, -0.0f, 1}, 0},
        {{-0.0f, 0, -1}, 0},
        {{-1, -0.0f, 0}, 28},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(turbid_field_orientation_bin(c.normal.data()), c.bin)
            << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
    }
    // Opposite normals describe the same leaf plane, so both must reach one bin. These are about
    // 21.8 degrees from the vertical, just inside the first zenith row.
    const float down[3] = {0.3f, -0.2f, -0.9f};
    const float up[3] = {-0.3f, 0.2f, 0.9f};
    EXPECT_EQ(turbid_field_orientation_bin(down), turbid_field_orientation_bin(up));
    // NaN and infinite normals are refused with the same message as zero ones, including a zero
    // written with negative signs.
    for (const std::array<float, 3>& bad :
         std::vector<std::array<float, 3>>{{0, 0, 0}, {-0.0f, 0, -0.0f}, {kNaN, 0, 1}, {0, 0, kNaN}, {kInf, 0, 0}}) {
        EXPECT_EQ(outcome([&] { turbid_field_orientation_bin(bad.data()); }),
                  "invalid: Turbid field lookup normal is zero");
    }
}

// Each level contributes one octal digit, the coarsest in the highest place. With two levels x =
// 0.375 falls in cell 1 of 4, binary 01, so the digits are 0 then 1 and the code is 1. At x =
// 0.625 it is cell 2, binary 10, and the code is 8.
TEST(TurbidFieldMorton, DigitsAreFourZPlusTwoYPlusXTopLevelFirst) {
    struct Case {
        const char* what;
        std::array<float, 3> position;
        TurbidFieldBounds bounds;
        std::uint32_t levels;
        std::uint64_t code;
    };
    const std::uint64_t all_sevens = (std::uint64_t(1) << 30) - 1;  // ten digits of 7
    // The expected 01111111111 is an octal literal: ten digits of 1, the x bit set at every level.
    // In the infinite-extent case the quotient of two infinities is NaN, which takes cell 0 like a
    // NaN position.
    const Case cases[] = {
        {"min corner", {0, 0, 0}, kUnitCube, 10, 0},
        {"max corner is q = 1023 on each axis", {1, 1, 1}, kUnitCube, 10, all_sevens},
        {"x", {0.75f, 0.25f, 0.25f}, kUnitCube, 1, 1},
        {"y", {0.25f, 0.75f, 0.25f}, kUnitCube, 1, 2},
        {"z", {0.25f, 0.25f, 0.75f}, kUnitCube, 1, 4},
        {"x 0.375: digits 0 then 1", {0.375f, 0, 0}, kUnitCube, 2, 1},
        {"x 0.625: digits 1 then 0", {0.625f, 0, 0}, kUnitCube, 2, 8},
        {"zero extent y takes bit 0", {0.75f, 0.9f, 0.75f}, {{0, 0.5f, 0}, {1, 0.5f, 1}}, 1, 5},
        {"below the bounds is the border cell", {-5, 0.75f, 0.75f}, kUnitCube, 1, 6},
        {"above the bounds is the border cell", {7, 0, 0}, kUnitCube, 10, 01111111111},
        {"shifted bounds", {3.75f, -1.75f, 10.75f}, {{3, -2, 10}, {4, -1, 11}}, 1, 5},
        {"NaN position takes cell 0", {kNaN, 0.75f, 0.75f}, kUnitCube, 1, 6},
        {"minus infinity", {-kInf, 0.75f, 0}, kUnitCube, 1, 2},
        {"plus infinity", {kInf, 0, 0}, kUnitCube, 1, 1},
        {"infinite over an infinite extent", {kInf, 0, 0}, {{0, 0, 0}, {kInf, 1, 1}}, 1, 0},
        {"NaN bounds", {0.75f, 0.75f, 0.75f}, {{kNaN, 0, 0}, {1, 1, 1}}, 1, 6},
        {"no levels", {0.75f, 0.75f, 0.75f}, kUnitCube, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(morton_code_in_bounds(c.position.data(), c.bounds, c.levels), c.code) << c.what;
    }
    // The last digit is the octant inside the cell one level up.
    const float p[3] = {0.3f, 0.8f, 0.55f};
    // Going one level deeper multiplies the code by 8 and adds the new octant, so removing 8 times
    // the shallower code must leave the low three bits. At levels = 1 the shallower code is 0.
    for (std::uint32_t levels = 1; levels <= 10; ++levels) {
        const std::uint64_t code = morton_code_in_bounds(p, kUnitCube, levels);
        EXPECT_EQ(code & 7, code - 8 * morton_code_in_bounds(p, kUnitCube, levels - 1)) << levels;
    }
}

// The formula is 1576 bytes per cell, 48 per owner and 8 per offset, with one more offset than
// owners. One cell and one owner give 1576 + 48 + 2 x 8 = 1640; an empty field still has one
// offset, hence 8.
TEST(TurbidFieldResidentBytes, IsTheCheckedFormula) {
    struct Case {
        std::uint64_t cells;
        std::uint64_t owners;
        std::string expected;
    };
    // At this cell count the cell product still fits. Adding 100 owners needs 4800 + 101 x 8 =
    // 5608 bytes more, which passes the 64-bit limit, so the final sum has to be checked as well
    // as the products.
    const std::uint64_t fits = kAllOnes / 1576;  // the largest cell count whose product fits
    const Case cases[] = {
        {0, 0, "8"},
        {1, 1, "1640"},
        {7, 3, std::to_string(7 * 1576 + 3 * 48 + 4 * 8)},
        {kAllOnes / 1000, 1, "overflow: Turbid field cell byte overflow"},
        {1, std::uint64_t(1) << 62, "overflow: Turbid field owner byte overflow"},
        {1, kAllOnes, "overflow: Turbid field owner byte overflow"},
        {fits, 0, std::to_string(fits * 1576 + 8)},  // 1439 bytes below the top
        {fits, 100, "overflow: Turbid field resident byte overflow"},
    };
    for (const Case& c : cases) {
        std::string got;
        // The byte count is kept aside because outcome() reports just success or the error; the
        // comparison then uses whichever of the two applies.
        const std::string kind = outcome([&] { got = std::to_string(turbid_field_resident_bytes(c.cells, c.owners)); });
        EXPECT_EQ(kind == "ok" ? got : kind, c.expected) << c.cells << " " << c.owners;
    }
}

TEST(TurbidFieldTopology, LeafCapSplitsAndDepthLimit) {
    // Exactly the cap: one leaf root.
    FieldFixture at_cap({spread(4)});
    // The fixture's default cap is 4, so a cell is split when it holds more than the cap, not when
    // it reaches it.
    ASSERT_EQ(at_cap.plan(), "ok");
    ASSERT_EQ(at_cap.field.cells.size(), 1u);
    EXPECT_EQ(at_cap.field.cells[0].leaf, 1);
    EXPECT_EQ(at_cap.field.max_leaf_samples, 4u);

    // One more splits it.
    FieldFixture above({spread(5)});
    ASSERT_EQ(above.plan(), "ok");
    ASSERT_GT(above.field.cells.size(), 1u);
    EXPECT_EQ(above.field.cells[0].leaf, 0);
    // The maximum is taken over leaves; the root's five samples must not count once it has been
    // split.
    EXPECT_LE(above.field.max_leaf_samples, 4u);

    // Five leaves at one point never separate.
    FieldFixture stacked({std::vector<Leaf>(5, Leaf{{0.3f, 0.3f, 0.3f}})});
    EXPECT_EQ(stacked.plan(), "invalid: Turbid field depth cannot satisfy its leaf sample cap");
    // Equal positions share every Morton digit, so each split yields one child with all five
    // samples. The cells stay in place after the refusal, and the last one appended is at the
    // depth limit.
    EXPECT_EQ(stacked.field.cells.back().depth, kTurbidFieldMaxDepth);
}

TEST(TurbidFieldTopology, CellsArePreOrderAndParentsSumTheirChildren) {
    // The cap of 2 forces several levels. The middle owner is empty, to show that it neither
    // disappears nor shifts the samples of the owner after it.
    FieldFixture f({spread(40, {0, 1, 0}), {}, spread(9, {1, 0, 0.3f})}, 2);
    ASSERT_EQ(f.plan(), "ok");
    const TurbidField& field = f.field;
    // One offset per owner and a closing one: owner k has the cells from offset k up to, but not
    // including, offset k + 1.
    ASSERT_EQ(field.owner_cell_offsets.size(), 4u);
    // The empty owner keeps its root.
    EXPECT_EQ(field.owner_cell_offsets[2] - field.owner_cell_offsets[1], 1u);
    const TurbidFieldCell& empty_root = field.cells[field.owner_cell_offsets[1]];
    EXPECT_EQ(empty_root.sample_count, 0u);
    EXPECT_EQ(empty_root.bins[26].weight, 0.0);

    // Rebuilds each inner cell from its direct children, independently of how plan() summed it. A
    // child adds its own totals and not those of its descendants, so nothing is counted twice.
    std::vector<TurbidFieldCell> sums(field.cells.size());
    for (TurbidFieldCell& s : sums) s.sample_count = 0;
    for (std::uint32_t i = 0; i < field.cells.size(); ++i) {
        const TurbidFieldCell& c = field.cells[i];
        // The path's octal digits are aligned to the top of 36 bits and the depth fills the low
        // ones. Path 7 at depth 1 gives 7 x 2^33 + 1. Without the depth, a cell and its child in
        // octant 0 would have the same key.
        EXPECT_EQ(c.key, c.depth == 0 ? 0 : (c.path << (36 - 3 * c.depth)) | c.depth) << i;
        if (c.parent == kTurbidFieldNoParent) {
            EXPECT_EQ(c.depth, 0u);
            continue;
        }
        // Pre-order: a parent comes first, and a child's path extends it.
        ASSERT_LT(c.parent, i);
        const TurbidFieldCell& p = field.cells[c.parent];
        EXPECT_EQ(c.owner, p.owner);
        EXPECT_EQ(c.depth, p.depth + 1);
        // Dropping the last octal digit of a child's path must give its parent's path.
        EXPECT_EQ(c.path >> 3, p.path);
        EXPECT_EQ(p.leaf, 0);
        sums[c.parent].sample_count += c.sample_count;
        for (std::uint32_t b = 0; b < kTurbidFieldBinCount; ++b) {
            TurbidFieldBin& s = sums[c.parent].bins[b];
            s.weight += c.bins[b].weight;
            s.source += c.bins[b].source;
            s.direct += c.bins[b].direct;
            s.diffuse += c.bins[b].diffuse;
            s.source_second_moment += c.bins[b].source_second_moment;
            s.count += c.bins[b].count;
        }
    }
    // A separate pass is needed because a parent's sum is complete only after all its children
    // have been visited. The values are small multiples of powers of two, exact in double, so
    // equality holds whatever the order of addition.
    for (std::uint32_t i = 0; i < field.cells.size(); ++i) {
        const TurbidFieldCell& c = field.cells[i];
        if (c.leaf) continue;
        EXPECT_EQ(sums[i].sample_count, c.sample_count) << i;
        EXPECT_TRUE(sums[i].bins == c.bins) << i;
    }

    // The root of owner 0 holds the whole owner in bin 26; emitted_longwave
    // (13) is the source: 0.5 (s + 13) + 0.5 x 2 (s + 13) = 1.5 (s + 13).
    const TurbidFieldBin& root = field.cells[0].bins[26];
    EXPECT_EQ(field.cells[0].sample_count, 40u);
    EXPECT_EQ(root.count, 40u);
    EXPECT_EQ(root.weight, 20.0);
    // Every sample has weight 0.5 and p_sun 0.5, and its shaded value is twice the sunlit one.
    // Sample 0 adds 0.5 x 1.5 x 13 = 9.75 to the source and 0.5 x (0.5 x 169 + 0.5 x 676) = 211.25
    // to the second moment. The squares are averaged over the two sides, not taken of the averaged
    // value.
    double source = 0.0, second = 0.0, direct = 0.0;
    for (int s = 0; s < 40; ++s) {
        source += 0.5 * 1.5 * (s + 13);
        second += 0.5 * (0.5 * (s + 13) * (s + 13) + 0.5 * 4.0 * (s + 13) * (s + 13));
        direct += 0.5 * 1.5 * (s + 2);
    }
    EXPECT_EQ(root.source, source);
    EXPECT_EQ(root.source_second_moment, second);
    EXPECT_EQ(root.direct, direct);
    // Owner 2's samples are 40 to 48 and lie in bin 24.
    double source2 = 0.0;
    for (int s = 40; s < 49; ++s) source2 += 0.5 * 1.5 * (s + 13);
    EXPECT_EQ(field.cells[field.owner_cell_offsets[2]].bins[24].source, source2);
    // The total is the sum over the owners' roots. Adding every cell would count a sample once per
    // level.
    EXPECT_EQ(field.integrated_source, source + source2);
    EXPECT_EQ(field.resident_bytes, turbid_field_resident_bytes(field.cells.size(), 3));
    EXPECT_EQ(field.minimum_resident_bytes, field.resident_bytes);
    EXPECT_EQ(field.topology_source, "native.host");
}

// The budget is compared with the full byte formula, owners and offsets included. First an
// unlimited plan measures the exact size, then that size and smaller ones are used as budgets.
TEST(TurbidFieldTopology, BudgetIsCheckedBeforeEveryCell) {
    FieldFixture roomy({spread(30), spread(3)}, 3);
    ASSERT_EQ(roomy.plan(), "ok");
    const std::uint64_t bytes = roomy.field.resident_bytes;
    // With more than three cells needed, a budget for two is sure to cover the roots and still
    // fail to hold the tree.
    ASSERT_GT(roomy.field.cells.size(), 3u);

    struct Case {
        std::uint64_t budget;
        std::string expected;
    };
    // The message tells how far the budget reaches: not even the two roots, the roots but nothing
    // more, or part of the tree. An exact fit is accepted.
    const Case cases[] = {
        {bytes, "ok"},
        {bytes - 1, "invalid: Turbid field memory budget cannot hold the next cell"},
        {turbid_field_resident_bytes(2, 2), "invalid: Turbid field memory budget cannot satisfy leaf sample cap"},
        {turbid_field_resident_bytes(2, 2) - 1, "invalid: Turbid field memory budget cannot hold mandatory roots"},
        {1, "invalid: Turbid field memory budget cannot hold mandatory roots"},
    };
    for (const Case& c : cases) {
        // plan() fills the field, so each budget starts from a new fixture.
        FieldFixture f({spread(30), spread(3)}, 3);
        f.field.memory_budget = c.budget;
        EXPECT_EQ(f.plan(), c.expected) << c.budget;
        if (c.expected == "ok") {
            EXPECT_EQ(f.field.cells.size(), roomy.field.cells.size());
        }
    }

    // Room for owner 0's whole tree but not owner 1's root, which comes
    // last: refused before that cell is appended.
    FieldFixture second_root({spread(30), spread(3)}, 3);
    // 1576 is the cost of one cell, so this budget is exactly one cell short. Owner 1 has three
    // samples under a cap of 3 and therefore needs just its root.
    second_root.field.memory_budget = bytes - 1576;
    EXPECT_EQ(second_root.plan(), "invalid: Turbid field memory budget cannot hold the next cell");
    EXPECT_EQ(second_root.field.cells.size(), roomy.field.cells.size() - 1);
}

TEST(TurbidFieldTopology, RefusesAnyOtherOrientationLayoutBeforeAnyCell) {
    // A layout of 8 x 4 also has 32 bins, so comparing the product alone would accept it although
    // its bin numbers mean other directions.
    for (const auto& [theta, phi] : {std::pair{8u, 4u}, std::pair{4u, 16u}}) {
        FieldFixture f({spread(3)});
        f.domain.pool.descriptor.orientation_theta_bins = theta;
        f.domain.pool.descriptor.orientation_phi_bins = phi;
        EXPECT_EQ(f.plan(), "invalid: Task 7 TurbidField requires the default 4 x 8 orientation layout");
        EXPECT_TRUE(f.field.cells.empty());
        EXPECT_TRUE(f.field.owner_cell_offsets.empty());
    }
}

TEST(TurbidFieldTopology, CountsAncestorFallbacksAndProbesTheFirst) {
    // Cap 1: the root splits into octant 0 (an upward leaf) and octant 7 (a
    // sideways one); each child lacks the other's bin, which the root has.
    FieldFixture f({{Leaf{{0.1f, 0.1f, 0.1f}, {0, 0, 1}}, Leaf{{0.9f, 0.9f, 0.9f}, {1, 0, 0}}}}, 1);
    ASSERT_EQ(f.plan(), "ok");
    const TurbidField& field = f.field;
    ASSERT_EQ(field.cells.size(), 3u);
    // Two occupied octants give two children, so empty octants get no cell. Octant 7 follows
    // octant 0 and has path 7 at depth 1.
    EXPECT_EQ(field.cells[2].key, (std::uint64_t(7) << 33) | 1);
    // One for each child: octant 0 lacks bin 24 and octant 7 lacks bin 0, while the root has both.
    EXPECT_EQ(field.ancestor_fallback_count, 2u);
    // First pair: octant 0's bin 24, probed at the octant's centre along
    // the bin's central direction.
    const double theta = 3.5 * (std::numbers::pi / 2) / 4;
    const double phi = 0.5 * 2 * std::numbers::pi / 8;
    const std::array<float, 3> normal{float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                      float(std::cos(theta))};
    // Octant 0 spans 0 to 0.5 on each axis of the unit cube, which puts its centre at 0.25.
    EXPECT_EQ(field.fallback_probe_position, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
    // The comparison is exact, so the expected normal is computed in double and narrowed to float
    // at the end. A formula rearranged on either side could differ in the last bit.
    EXPECT_EQ(field.fallback_probe_normal, normal);
    EXPECT_EQ(turbid_field_orientation_bin(field.fallback_probe_normal.data()), 24u);

    // A lone leaf has nothing to fall back on.
    FieldFixture lone({{Leaf{{0.1f, 0.1f, 0.1f}}}}, 1);
    ASSERT_EQ(lone.plan(), "ok");
    EXPECT_EQ(lone.field.ancestor_fallback_count, 0u);
    EXPECT_EQ(lone.field.fallback_probe_normal, (std::array<float, 3>{0, 0, 1}));
}

// plan(false) builds the same tree but leaves the bins, and what is derived from them, at their
// defaults. The source label tells the two kinds of field apart.
TEST(TurbidFieldTopology, DeviceValuesLeaveTheBinsEmpty) {
    // Owner 1 mixes two orientations, so some of its leaves miss a bin
    // their ancestors hold.
    std::vector<Leaf> mixed = spread(5, {1, 0, 0});
    for (const Leaf& leaf : spread(4)) mixed.push_back(leaf);
    FieldFixture host({spread(12), mixed}, 2);
    FieldFixture device({spread(12), mixed}, 2);
    ASSERT_EQ(host.plan(true), "ok");
    ASSERT_EQ(device.plan(false), "ok");
    const TurbidField& d = device.field;
    EXPECT_EQ(d.topology_source, "native.host-topology.device-values");
    EXPECT_EQ(d.integrated_source, 0.0);
    EXPECT_EQ(d.ancestor_fallback_count, 0u);
    EXPECT_EQ(d.fallback_probe_position, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(d.fallback_probe_normal, (std::array<float, 3>{0, 0, 1}));
    // Without this the zero fallback count above would prove little: the same samples do produce
    // fallbacks once the bins are filled.
    EXPECT_GT(host.field.ancestor_fallback_count, 0u);
    // The same tree, without values.
    ASSERT_EQ(d.cells.size(), host.field.cells.size());
    EXPECT_EQ(d.owner_cell_offsets, host.field.owner_cell_offsets);
    EXPECT_EQ(d.max_leaf_samples, host.field.max_leaf_samples);
    for (std::size_t i = 0; i < d.cells.size(); ++i) {
        EXPECT_EQ(d.cells[i].key, host.field.cells[i].key);
        EXPECT_EQ(d.cells[i].sample_count, host.field.cells[i].sample_count);
        for (const TurbidFieldBin& bin : d.cells[i].bins) EXPECT_EQ(bin.count, 0u);
    }
}

TEST(TurbidFieldOwnerGeometry, BoundsSpanEveryPartOfTheOwnersRelation) {
    // Owner 0 of the fixture is instance 10, model 7, medium 100; the
    // hand-made domain's key is 0.
    const auto owner = [](std::uint64_t id, std::uint64_t medium, std::uint64_t key = 0) {
        return TurbidRelationOwner{id, 10, 7, medium, key};
    };
    const auto part = [](std::uint64_t owner_id, std::array<float, 3> lo, std::array<float, 3> hi,
                         std::uint64_t alias = kAllOnes) {
        TurbidRelationPart p;
        p.owner_id = owner_id;
        p.alias_medium_id = alias;
        p.bounds_min = lo;
        p.bounds_max = hi;
        return p;
    };
    struct Case {
        const char* what;
        std::vector<TurbidRelationOwner> owners;
        std::vector<TurbidRelationPart> parts;
        std::string expected;
        TurbidFieldBounds bounds;
    };
    // In the alias case the two parts of owner 5 give x from 0 to 3 and y from -1 to 1, while
    // owner 4's much larger part must not count. In the NaN case x stays at 0 to 1, yet the same
    // part still widens y to -1 to 2. Where two owners match, the search stops at the first and
    // does not go on to one that has parts.
    const Case cases[] = {
        {"one part", {owner(5, 100)}, {part(5, {0, 1, 2}, {3, 4, 5})}, "ok", {{0, 1, 2}, {3, 4, 5}}},
        {"an alias widens the bounds",
         {owner(4, 999), owner(5, 100)},
         {part(4, {-9, -9, -9}, {9, 9, 9}), part(5, {0, 0, 0}, {1, 1, 1}), part(5, {2, -1, 0}, {3, 0.5f, 1}, 101)},
         "ok",
         {{0, -1, 0}, {3, 1, 1}}},
        {"a NaN bound is passed over",
         {owner(5, 100)},
         {part(5, {0, 0, 0}, {1, 1, 1}), part(5, {kNaN, -1, 0}, {kNaN, 2, 1})},
         "ok",
         {{0, -1, 0}, {1, 2, 1}}},
        {"the first matching owner counts",
         {owner(5, 100), owner(6, 100)},
         {part(6, {0, 0, 0}, {1, 1, 1})},
         "invalid: Turbid field owner has no authoritative geometry part",
         {}},
        {"another medium",
         {owner(5, 101)},
         {part(5, {0, 0, 0}, {1, 1, 1})},
         "invalid: Turbid field owner has no authoritative scene relation",
         {}},
        {"another domain",
         {owner(5, 100, 77)},
         {part(5, {0, 0, 0}, {1, 1, 1})},
         "invalid: Turbid field owner has no authoritative scene relation",
         {}},
        {"no parts", {owner(5, 100)}, {}, "invalid: Turbid field owner has no authoritative geometry part", {}},
    };
    for (const Case& c : cases) {
        FieldFixture f({spread(2)});
        TurbidSceneRelations relations;
        relations.owners = c.owners;
        relations.parts = c.parts;
        EXPECT_EQ(outcome([&] { f.field.bind_owner_geometry(f.domain, relations); }), c.expected) << c.what;
        // A refused case has no bounds to compare; its message has been checked already.
        if (c.expected != "ok") continue;
        ASSERT_EQ(f.field.owner_bounds.size(), 1u);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(f.field.owner_bounds[0].min[axis], c.bounds.min[axis]) << c.what << axis;
            EXPECT_EQ(f.field.owner_bounds[0].max[axis], c.bounds.max[axis]) << c.what << axis;
        }
    }
}

// Pins the values that a field has before plan() or any binding. Source channel 13 and direct
// channel 2 are the ones that the bin sums above depend on.
TEST(TurbidField, DefaultsAreTheDocumentedOnes) {
    const TurbidField field;
    EXPECT_EQ(field.state.workflow_revision, 1u);
    EXPECT_EQ(field.channels, (TurbidFieldChannels{13, 2, 3}));
    EXPECT_EQ(field.fallback_probe_normal, (std::array<float, 3>{0, 0, 1}));
    EXPECT_EQ(field.topology_source, "native.host");
    EXPECT_EQ(field.static_yield_override, -1.0f);
    EXPECT_EQ(field.field_revision, 0u);
    EXPECT_TRUE(field.cells.empty());
}

}  // namespace
