/*
 * Breaks the rules of offset tables and domain views one at a time and compares the exact message
 * of each refusal. A case edits the fixture's data, borrows a view, edits the view and then
 * validates it; outcome turns the result into "ok" or an error kind and message. Where a case
 * breaks two rules at once, the expected message also fixes which is checked first. The last tests
 * cover a very long parent chain and the hash of a pair.
 */
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_fixtures.h"
#include "turbid/domain_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvik::test::outcome;
using orvik::test::TurbidDomainFixture;
using orvik::turbid::kMissingStableId;
using orvik::turbid::TurbidDomainView;

TEST(CsrOffsets, EmptyRowsPassAndEveryBreakIsNamed) {
    struct Case {
        std::vector<std::uint64_t> offsets;
        // The first is the number of offsets there must be, one more than the rows. The second is
        // the size of the buffer they index, which the last offset has to reach.
        std::uint64_t expected_count, referenced;
        std::string expected;
    };
    // {0, 4, 3} runs past the 3 elements, and {0, 2, 1, 3} steps back although each value is in
    // range. {1, 3} does not start at 0, {0, 2} leaves the last element out, and {0, 3} is one
    // offset short of the 3 expected.
    const Case cases[] = {
        {{0, 0, 3}, 3, 3, "ok"},  // an empty first row
        {{0, 3, 3}, 3, 3, "ok"},
        {{0, 4, 3}, 3, 3, "invalid: overlap offsets are non-monotonic or out of range"},
        {{0, 2, 1, 3}, 4, 3, "invalid: overlap offsets are non-monotonic or out of range"},
        {{1, 3}, 2, 3, "invalid: overlap offsets must span the referenced buffer"},
        {{0, 2}, 2, 3, "invalid: overlap offsets must span the referenced buffer"},
        {{0, 3}, 3, 3, "invalid: overlap buffer length mismatch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] {
                      orvik::validate_csr_offsets(c.offsets.data(), c.offsets.size(), c.expected_count, c.referenced,
                                                  "overlap");
                  }),
                  c.expected)
            << testing::PrintToString(c.offsets);
    }
    // Nothing expected: accepted whatever the pointer; something expected: a null array is refused.
    EXPECT_EQ(outcome([] { orvik::validate_csr_offsets(nullptr, 0, 0, 5, "x"); }), "ok");
    // The lengths agree at 2, so the null pointer alone causes the refusal, and it is reported
    // with the length message.
    EXPECT_EQ(outcome([] { orvik::validate_csr_offsets(nullptr, 2, 2, 0, "x"); }), "invalid: x buffer length mismatch");
}

// Each case breaks one rule of a valid three-component domain.
TEST(TurbidDomainView, RefusesEachBrokenRuleWithItsMessage) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    using Fixture = TurbidDomainFixture;
    // Edits to the data come first because they may make a vector move its storage, which would
    // leave an earlier view dangling. Edits to the view produce counts and pointers that the
    // fixture's own vectors would not give.
    struct Case {
        const char* what;
        std::function<void(Fixture&)> data;            // applied before the view borrows the data
        std::function<void(TurbidDomainView&)> view;  // applied to the view
        std::string expected;
    };
    // A count of 2147483648 is 2^31, one above the largest signed 32-bit index. The array behind
    // it still has three components, so the count must be refused before any element is read.
    // Three components need four overlap offsets, which is why a count of 3 fails in the offset
    // case.
    const Case cases[] = {
        {"valid", {}, {}, "ok"},
        {"contract", {}, [](TurbidDomainView& v) { v.contract_revision = 2; }, "incompatible Turbid contract revision"},
        {"continuity",
         {},
         [](TurbidDomainView& v) { v.continuity = 1; },
         "Turbid domain must remain a continuous statistical medium"},
        {"revisions in order",
         {},
         [](TurbidDomainView& v) {
             // Both revisions are zero and the message names geometry, so geometry is looked at
             // before microclimate.
             v.revisions.geometry = 0;
             v.revisions.microclimate = 0;
         },
         "geometry revision must be non-zero"},
        {"microclimate",
         {},
         [](TurbidDomainView& v) { v.revisions.microclimate = 0; },
         "microclimate revision must be non-zero"},
        {"no components",
         {},
         [](TurbidDomainView& v) { v.components.count = 0; },
         "Turbid domain must contain at least one placed component"},
        {"too many components",
         {},
         [](TurbidDomainView& v) { v.components.count = 2147483648u; },
         "Turbid component exceeds native device indexing"},
        {"too many overlaps",
         {},
         [](TurbidDomainView& v) { v.overlap_medium_ids.count = 2147483648u; },
         "Turbid overlap exceeds native device indexing"},
        {"null components",
         {},
         [](TurbidDomainView& v) { v.components.data = nullptr; },
         "components buffer length mismatch"},
        {"null overlap ids",
         {},
         [](TurbidDomainView& v) { v.overlap_medium_ids = {nullptr, 1}; },
         "overlap_medium_ids buffer length mismatch"},
        {"offset rows", {}, [](TurbidDomainView& v) { v.overlap_offsets.count = 3; }, "overlap buffer length mismatch"},
        {"missing medium id",
         [](Fixture& f) { f.components[1].medium_id = kMissingStableId; },
         {},
         "Turbid component stable identifiers are missing"},
        {"duplicate medium", [](Fixture& f) { f.components[2].medium_id = 100; }, {}, "duplicate stable medium id"},
        {"duplicate pair",
         [](Fixture& f) { f.components[2].instance_id = 10; },
         {},
         "duplicate stable instance-component id"},
        {"transform",
         [](Fixture& f) { f.components[0].object_to_world[11] = inf; },
         {},
         "component transform contains a non-finite value"},
        {"bounds",
         [](Fixture& f) { f.components[0].bounds_max[2] = nan; },
         {},
         "component bounds contains a non-finite value"},
        {"flat bounds",
         [](Fixture& f) { f.components[0].bounds_max[1] = 0.0f; },
         {},
         "Turbid component bounds must have positive extent"},
        // Finiteness of all three comes before positivity of any.
        {"leaf width",
         [](Fixture& f) {
             f.components[0].leaf_area_density = 0.0f;
             f.components[0].leaf_width = nan;
         },
         {},
         "leaf width contains a non-finite value"},
        {"leaf length",
         [](Fixture& f) { f.components[0].leaf_length = -1.0f; },
         {},
         "Turbid leaf density and dimensions must be positive"},
        {"sidedness", [](Fixture& f) { f.components[0].sidedness = 0; }, {}, "Turbid sidedness must be one or two"},
        {"leaf angles",
         [](Fixture& f) { f.components[0].leaf_angle_distribution = 6; },
         {},
         "unknown Turbid leaf-angle distribution"},
        {"boundary kind",
         [](Fixture& f) { f.components[0].boundary_geometry_kind = 1; },
         {},
         "unknown Turbid boundary geometry kind"},
        {"geometry id",
         [](Fixture& f) { f.components[0].geometry_id = kMissingStableId; },
         {},
         "Turbid boundary sampling geometry id is missing"},
        {"orientation",
         [](Fixture& f) { f.components[0].closed_orientation = 0; },
         {},
         "Turbid closed-boundary orientation must be -1 or +1"},
        {"own parent",
         [](Fixture& f) { f.components[1].parent_medium_id = 101; },
         {},
         "Turbid medium relationship cannot reference itself"},
        {"own alias",
         [](Fixture& f) { f.components[1].alias_medium_id = 101; },
         {},
         "Turbid medium relationship cannot reference itself"},
        {"unknown alias",
         [](Fixture& f) { f.components[1].alias_medium_id = 7; },
         {},
         "Turbid medium relationship references an unknown medium"},
        {"mutual aliases",
         [](Fixture& f) {
             // Aliases may point at each other. Only parents are followed as a chain, so the same
             // pattern among parents is a cycle in the next case.
             f.components[0].alias_medium_id = 101;
             f.components[1].alias_medium_id = 100;
         },
         {},
         "ok"},
        {"mutual parents",
         [](Fixture& f) {
             f.components[0].parent_medium_id = 101;
             f.components[1].parent_medium_id = 100;
         },
         {},
         "cyclic Turbid parent-medium relationship"},
        // A loop the first walk never reaches, entered through a tail.
        {"loop behind a tail",
         [](Fixture& f) {
             // Adds the component with medium 103 to the three numbered 100 to 102. Following the
             // parents from 101 gives 102, 103, 102 and so on. A walk that only watched for its
             // own starting medium would never end here.
             f.components.push_back(orvik::test::turbid_component(3));
             // One offset more for the added component, otherwise the overlap table's length would
             // be refused first.
             f.overlap_offsets.push_back(0);
             f.components[1].parent_medium_id = 102;
             f.components[2].parent_medium_id = 103;
             f.components[3].parent_medium_id = 102;
         },
         {},
         "cyclic Turbid parent-medium relationship"},
        {"parents sharing an ancestor",
         [](Fixture& f) {
             // Both walks end at 102. The second one meets a medium that was already visited by an
             // earlier walk, which must not be taken for a cycle.
             f.components[0].parent_medium_id = 102;
             f.components[1].parent_medium_id = 102;
         },
         {},
         "ok"},
        {"overlap of itself",
         [](Fixture& f) {
             // Component 0's row holds the one entry 100, its own medium. The other rows are
             // empty.
             f.overlap_offsets = {0, 1, 1, 1};
             f.overlap_medium_ids = {100};
         },
         {},
         "Turbid overlap cannot reference the same medium"},
        {"unknown overlap",
         [](Fixture& f) {
             // Here the entry belongs to component 1, whose row runs from 0 to 1.
             f.overlap_offsets = {0, 0, 1, 1};
             f.overlap_medium_ids = {5};
         },
         {},
         "Turbid overlap references an unknown medium"},
        {"repeated overlap",
         [](Fixture& f) {
             // Both entries lie in component 0's row. The same medium in the rows of two
             // components is allowed, as the next case shows.
             f.overlap_offsets = {0, 2, 2, 2};
             f.overlap_medium_ids = {101, 101};
         },
         {},
         "duplicate Turbid overlap edge"},
        {"one-way overlaps",
         [](Fixture& f) {
             // Medium 100 overlaps 101 and 102, and 102 overlaps 101. None of them is listed in
             // the other direction, so overlaps need not be symmetric.
             f.overlap_offsets = {0, 2, 2, 3};
             f.overlap_medium_ids = {101, 102, 101};
         },
         {},
         "ok"},
    };
    for (const Case& c : cases) {
        // Three components with the media 100, 101 and 102, made anew so that no case sees the
        // edits of another.
        Fixture f(3);
        // Cases leave one or both functions empty, and calling an empty std::function throws.
        if (c.data) c.data(f);
        TurbidDomainView v = f.view();
        if (c.view) c.view(v);
        // The table holds bare messages. Each refusal here is an invalid argument, which outcome
        // marks with this prefix.
        const std::string expected = c.expected == "ok" ? "ok" : "invalid: " + c.expected;
        EXPECT_EQ(outcome([&] { v.validate(); }), expected) << c.what;
    }
}

TEST(TurbidDomainView, LongParentChainsAreWalkedOnce) {
    // Every component's parent is the next one: a chain as deep as the domain.
    constexpr std::uint64_t n = 200000;
    // At this depth a walk that recursed once per parent could exhaust the stack, and one that
    // started over from each component would take about 20 billion steps.
    TurbidDomainFixture f(n);
    // Component i has medium 100 + i, so its parent is the next component. The last one gets no
    // parent, which ends the chain.
    for (std::uint64_t i = 0; i + 1 < n; ++i) f.components[i].parent_medium_id = 100 + i + 1;
    EXPECT_NO_THROW(f.view().validate());
    // Ties the end back to the first medium, 100, turning the whole chain into a single loop
    // through all components.
    f.components[n - 1].parent_medium_id = 100;
    orvik::test::expect_error<std::invalid_argument>([&] { f.view().validate(); },
                                                     "cyclic Turbid parent-medium relationship");
}

TEST(HashU64Pair, FoldsTheFnvHashesOfBothHalvesInOrder) {
    // The literal fixes the value for one pair. The check after it would pass with any hash that
    // tells the two orders apart.
    EXPECT_EQ(orvik::turbid::hash_u64_pair(1, 7), 0x685a08802aa095a0ull);
    EXPECT_NE(orvik::turbid::hash_u64_pair(1, 7), orvik::turbid::hash_u64_pair(7, 1));
}

}  // namespace
