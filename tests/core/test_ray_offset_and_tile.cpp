/*
 * Checks two steps of ray handling with hand-worked numbers: shifting a ray's origin off the
 * surface it leaves, and finding the vertical tile wall a ray reaches first. Shifts are measured
 * in units in the last place through the float's bit pattern, wall results as a distance with the
 * axis hit.
 */
#include "core/device/ray_offset.h"
#include "core/device/repetitive_tile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Floats of one sign that are neighbours have bit patterns that differ by one, so subtracting two
// patterns counts the ulps between them.
int32_t bits_of(float f) {
    int32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(OffsetRayOrigin, MovesUlpsAwayFromZeroAndAFixedStepNearIt) {
    const float point[3] = {1.0f, -2.0f, 0.01f};
    // The y component gives 0.5 * 256 = 128 ulps. With the direction below, the dot product is 0.5
    // + 1 = 1.5, so the normal is not flipped.
    const float normal[3] = {0, 0.5f, 1};
    const float direction[3] = {0, 1, 1};
    float out[3];
    orvik::offset_ray_origin(point, normal, direction, out);
    EXPECT_EQ(out[0], 1.0f);  // zero normal component: int(0 * 256) = 0 ulps
    // -2 moves 128 ulps toward +y, so its magnitude shrinks.
    EXPECT_EQ(bits_of(out[1]), bits_of(-2.0f) - 128);
    EXPECT_GT(out[1], -2.0f);
    // Below 1/32 the step is n x 2^-16 instead.
    EXPECT_EQ(out[2], 0.01f + 1.0f / 65536.0f);
}

TEST(OffsetRayOrigin, TurnsTheNormalToTheSideTheRayLeavesOn) {
    const float point[3] = {4.0f, 4.0f, 4.0f};
    const float normal[3] = {0, 0, 1};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float direction[3];
        int32_t ulps;
    };
    // Along the normal: +256 ulps; against it or with a NaN product: -256.
    for (const Case& c : {Case{{0, 0, 1}, 256}, Case{{0, 0, -1}, -256}, Case{{0, 0, nan}, -256}}) {
        float out[3];
        orvik::offset_ray_origin(point, normal, c.direction, out);
        EXPECT_EQ(bits_of(out[2]) - bits_of(4.0f), c.ulps);
        EXPECT_EQ(out[0], 4.0f);
    }
}

TEST(RepetitiveWallDistance, Cases) {
    // The tile runs from 0 to its size in x and y. Distance is in multiples of the given
    // direction: from y = 4 with slope -2 the low wall is at 4 / 2 = 2. With no wall ahead, the
    // result is 1e16 and axis -1; a wall the origin already lies on is not reported.
    struct Case {
        const char* name;
        float size_x, size_y;
        float origin[3], direction[3];
        float distance;
        int32_t axis;
    };
    const Case cases[] = {
        {"no tile in x", 0, 10, {1, 1, 0}, {1, 0, 0}, 1e16f, -1},
        {"negative tile", 10, -1, {1, 1, 0}, {1, 0, 0}, 1e16f, -1},
        {"vertical ray", 10, 10, {1, 1, 0}, {0, 0, 1}, 1e16f, -1},
        {"high x wall", 10, 10, {1, 1, 0}, {1, 0, 0}, 9, 0},
        {"low y wall, unnormalised", 10, 20, {1, 4, 0}, {0, -2, 0}, 2, 1},
        {"tie keeps x", 10, 10, {5, 5, 0}, {1, 1, 0}, 5, 0},
        {"nearer y wins", 10, 10, {1, 8, 0}, {1, 1, 0}, 2, 1},
        {"on the low wall, leaving", 10, 10, {0, 5, 0}, {1, 0, 0}, 10, 0},
        {"on the low wall, going out", 10, 10, {0, 5, 0}, {-1, 0, 0}, 1e16f, -1},
    };
    for (const Case& c : cases) {
        const orvik::WallDistance wall = orvik::repetitive_wall_distance(c.size_x, c.size_y, c.origin, c.direction);
        EXPECT_EQ(wall.distance, c.distance) << c.name;
        EXPECT_EQ(wall.axis, c.axis) << c.name;
    }
}

}  // namespace
