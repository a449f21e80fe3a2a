// The view regions a camera segment keeps for the hotspot when it wraps
// through a tile wall into the regions found there: past eight crowns it
// forgets one it has left rather than ending the path.
#include "core/transport/backward_turbid_sample.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::backward_turbid {
namespace {

medium::RegionStack stack_of(const std::vector<int32_t>& keys) {
    medium::RegionStack s;
    for (const int32_t key : keys) s.push(key % 3, key);
    return s;
}

std::vector<int32_t> keys_of(const medium::RegionStack& s) { return {s.keys, s.keys + s.depth}; }

TEST(TrackViewRegions, MakesRoomWithRegionsTheSegmentHasLeft) {
    struct Case {
        const char* name;
        std::vector<int32_t> view;
        std::vector<int32_t> found;
        std::vector<int32_t> after;
    };
    const Case cases[] = {
        {"room to spare", {1, 2}, {2, 5}, {1, 2, 5}},
        // Full of crowns left behind: the earliest goes for each new region.
        {"full, left behind", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 20, 21}, {3, 4, 5, 6, 7, 8, 20, 21}},
        // The regions found keep their places; a left one between them goes.
        {"full, mostly found", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7, 8, 9}, {1, 2, 3, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        medium::RegionStack view = stack_of(c.view);
        track_view_regions(view, stack_of(c.found));
        EXPECT_EQ(keys_of(view), c.after) << c.name;
    }
}

}  // namespace
}  // namespace orvik::backward_turbid
