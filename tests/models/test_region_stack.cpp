#include "models/region_stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using orvik::medium::RegionCrossing;
using orvik::medium::RegionStack;
using orvik::medium::RegionStackTransition;

bool same_transition(const RegionStackTransition& a, const RegionStackTransition& b) {
    return a.status == b.status && a.index == b.index && a.depth == b.depth && a.value == b.value;
}

void expect_transitions(const std::vector<RegionCrossing>& crossings, const std::vector<RegionStackTransition>& want) {
    const auto got = orvik::medium::region_stack_transitions(crossings);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_transition(got[i], want[i]))
            << "step " << i << ": got (" << got[i].status << ", " << got[i].index << ", " << got[i].depth << ", "
            << got[i].value << ")";
    }
}

TEST(RegionStack, LeavingAnInnerRegionKeepsTheOrderAboveIt) {
    RegionStack stack;
    stack.apply_crossing(4, 11, 1.0f);
    stack.apply_crossing(5, 12, 2.0f);
    stack.apply_crossing(6, 13, 3.0f);
    const auto left = stack.apply_crossing(99, 11, 7.0f);  // region id and value of a leaving crossing are ignored
    EXPECT_EQ(left.status, orvik::medium::RegionCrossingStatus::left);
    EXPECT_EQ(left.index, 0);
    EXPECT_EQ(left.value, 1.0f);
    ASSERT_EQ(stack.depth, 2);
    EXPECT_EQ(stack.region_ids[0], 5);
    EXPECT_EQ(stack.keys[0], 12);
    EXPECT_EQ(stack.values[0], 2.0f);
    EXPECT_EQ(stack.region_ids[1], 6);
    EXPECT_EQ(stack.keys[1], 13);
    EXPECT_EQ(stack.values[1], 3.0f);
}

TEST(RegionStack, TransitionsOfTheReferenceSequences) {
    // Nine distinct keys: eight pushes, then a full stack that changes nothing;
    // an active key still leaves afterwards and frees the top place.
    std::vector<RegionCrossing> nine;
    std::vector<RegionStackTransition> nine_want;
    for (int k = 0; k < 9; ++k) {
        nine.push_back({1, k, 0.5f * k});
        nine_want.push_back(k < 8 ? RegionStackTransition{0, k, k + 1, 0.5f * k}
                                  : RegionStackTransition{2, -1, 8, 0.0f});
    }
    nine.push_back({1, 3, 0.0f});
    nine_want.push_back({1, 3, 7, 1.5f});
    nine.push_back({1, 42, 9.0f});
    nine_want.push_back({0, 7, 8, 9.0f});
    expect_transitions(nine, nine_want);

    // A second crossing with the same key returns the stored value.
    expect_transitions({{5, 7, 0.5f}, {9, 7, 0.25f}}, {{0, 0, 1, 0.5f}, {1, 0, 0, 0.5f}});

    // Removal from the bottom, then the entry that moved down is found at its new index.
    expect_transitions({{1, 11, 1.0f}, {1, 12, 2.0f}, {1, 13, 3.0f}, {1, 11, 0.0f}, {1, 13, 0.0f}},
                       {{0, 0, 1, 1.0f}, {0, 1, 2, 2.0f}, {0, 2, 3, 3.0f}, {1, 0, 2, 1.0f}, {1, 1, 1, 3.0f}});

    // The region id plays no part: one region under two keys is two entries.
    expect_transitions({{3, 1, 1.0f}, {3, 2, 2.0f}, {3, 1, 0.0f}}, {{0, 0, 1, 1.0f}, {0, 1, 2, 2.0f}, {1, 0, 1, 1.0f}});

    expect_transitions({}, {});
}

}  // namespace
