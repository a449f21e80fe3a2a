// Keeping points inside the repetitive tile and telling when a ray is clear
// of the scene or has made its wraps, on a 10 x 20 tile.
#include "core/shading/repetition.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(RepetitiveTile, KeepsARayInsideTheTileWithAWallAhead) {
    struct Case {
        const char* what;
        Vec3f point, direction, expected;
    };
    const Case cases[] = {
        {"inside", {3, 4, 1}, {-1, 0, 0}, {3, 4, 1}},
        {"one tile out in +x", {13, 4, 1}, {-1, 0, 0}, {3, 4, 1}},
        {"tiles out in -x and +y", {-27, 45, 1}, {0, 1, 0}, {3, 5, 1}},
        // On the wall it is leaving (or within 1e-4 of it along the ray):
        // no wall counts ahead, so it moves to the opposite wall.
        {"on the low x wall leaving", {0, 4, 1}, {-1, 0, 0}, {10, 4, 1}},
        {"just short of the high y wall leaving", {3, 20 - 5e-5f, 1}, {0, 1, 0}, {3, -5e-5f, 1}},
        {"on the low x wall entering", {0, 4, 1}, {1, 0, 0}, {0, 4, 1}},
    };
    for (const Case& c : cases) {
        const Vec3f p = keep_in_tile(c.point, c.direction, 10, 20);
        EXPECT_NEAR(p.x, c.expected.x, 1e-4f) << c.what;
        EXPECT_NEAR(p.y, c.expected.y, 1e-4f) << c.what;
        EXPECT_EQ(p.z, c.expected.z) << c.what;
        EXPECT_NE(tile_wall_ahead(p, c.direction, 10, 20).axis, -1) << c.what;
    }
}

TEST(RepetitiveTile, ARayAboveOrBelowTheSceneHeadingAwayMeetsNoWall) {
    struct Case {
        const char* what;
        Vec3f point, direction;
        int32_t regions;
        bool wall;
    };
    const SceneHeights heights{0.0f, 2.0f};
    const Case cases[] = {
        {"above, climbing", {5, 5, 3}, {0.6f, 0, 0.8f}, 0, false},
        {"above, level", {5, 5, 3}, {1, 0, 0}, 0, false},
        {"above, descending", {5, 5, 3}, {0.6f, 0, -0.8f}, 0, true},
        {"below, descending", {5, 5, -1}, {0.6f, 0, -0.8f}, 0, false},
        {"inside the heights, climbing", {5, 5, 1}, {0.6f, 0, 0.8f}, 0, true},
        // Inside a region the walk keeps its walls whatever the heights say.
        {"above but in a region", {5, 5, 3}, {0.6f, 0, 0.8f}, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tile_wall_ahead(c.point, c.direction, 10, 20, heights, c.regions).axis != -1, c.wall) << c.what;
    }
    // Unknown heights never clear a ray.
    EXPECT_NE(tile_wall_ahead(Vec3f{5, 5, 1e6f}, Vec3f{1, 0, 0}, 10, 20, SceneHeights{}, 0).axis, -1);
}

TEST(RepetitiveTile, WrapsEndWithTheCountOrTheBoundOrWhenTheRayHasEscaped) {
    struct Case {
        const char* what;
        Vec3f point;
        int32_t wraps_made, num_repetitions;
        bool wall;
    };
    const SceneHeights heights{0.0f, 2.0f};
    const Case cases[] = {
        {"level, within the count", {5, 5, 1}, 3, 4, true},
        {"level, count reached", {5, 5, 1}, 4, 4, false},
        {"level, huge count, below the bound", {5, 5, 1}, kMaxTileWraps - 1, 2147483647, true},
        {"level, huge count, bound reached", {5, 5, 1}, kMaxTileWraps, 2147483647, false},
        {"above the scene, huge count", {5, 5, 3}, 0, 2147483647, false},
        {"no repetition", {5, 5, 1}, 0, 0, false},
    };
    for (const Case& c : cases) {
        const WallDistance wall =
            next_wrap_wall(c.point, Vec3f{1, 0, 0}, 10, 20, heights, c.wraps_made, c.num_repetitions);
        EXPECT_EQ(wall.axis != -1, c.wall) << c.what;
        // A ray without a wall inside the scene was stopped by the count or the
        // bound, not by leaving the scene.
        const bool inside = c.point.z < heights.top && c.num_repetitions > 0;
        EXPECT_EQ(wraps_stopped(c.point, Vec3f{1, 0, 0}, 10, 20, heights, c.wraps_made, c.num_repetitions),
                  !c.wall && inside)
            << c.what;
    }
}

}  // namespace
}  // namespace orvik
