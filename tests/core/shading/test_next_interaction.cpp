/*
 * Checks how the next event along a ray is chosen among a surface, a medium boundary, a tile wall
 * and a collision inside a medium. A table of cases covers rays outside media, where the choice is
 * purely geometric. The remaining tests put regions around the ray and compare it with a surface
 * ahead. Throughout, a copy of the generator is compared with the one passed in, because the count
 * of numbers drawn is part of the contract: an extra draw would shift each later random decision
 * on the path.
 */
#include "core/shading/next_interaction.h"
#include "tests/support/medium_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using orvik::NextEvent;
using orvik::SurfaceCandidate;
using orvik::Vec3f;
using orvik::WallDistance;

// No tile wall ahead.
const WallDistance kNoWall{1e16f, -1};

using orvik::test::homogeneous_medium;

const Vec3f kOrigin{1, 2, 3};
// A unit vector along x, so an event's distance can be read directly as its x offset from the
// origin.
const Vec3f kDir{1, 0, 0};

// The medium decides the kind of event: -1 makes the hit a plain surface, an index of 0 or more a
// medium boundary. The instance comes back as the event's key.
SurfaceCandidate surface(float t, int32_t medium, int32_t instance = 7) {
    SurfaceCandidate c;
    c.hit = true;
    c.t = t;
    c.position = kOrigin + kDir * t;
    c.medium = medium;
    c.instance = instance;
    return c;
}

// One row of the table: the inputs up to wraps_made, then the expected event. Rows are filled by
// position, so reordering the fields would silently change their meaning.
struct EventCase {
    const char* what;
    SurfaceCandidate hit;
    WallDistance wall;
    int32_t wraps_made;
    uint8_t kind;
    float distance;
    int32_t medium;
    int32_t key;
};

TEST(NextInteraction, ChoosesBetweenSurfaceBoundaryAndWallOutsideMedia) {
    const int32_t reps = 3;
    // At a near tie the kind of hit decides. A surface at 1.5 beats a wall at 1.5003, but a
    // boundary at 1.5 yields to that wall although it is slightly nearer. In the last row
    // wraps_made equals the limit of 3, so the wall at 1.5 is passed over for the surface at 2.
    const EventCase cases[] = {
        {"nothing ahead", SurfaceCandidate{}, kNoWall, 0, orvik::kInteractionNone, 1e16f, -1, -1},
        {"surface", surface(2.0f, -1), kNoWall, 0, orvik::kInteractionSurface, 2.0f, -1, 7},
        {"boundary", surface(2.0f, 4), kNoWall, 0, orvik::kInteractionMediumBoundary, 2.0f, 4, 7},
        {"wall, no hit", SurfaceCandidate{}, WallDistance{1.5f, 0}, 0, orvik::kInteractionTileWall, 1.5f, -1, -1},
        {"wall before the hit", surface(2.0f, -1), WallDistance{1.5f, 1}, 0, orvik::kInteractionTileWall, 1.5f, -1, -1},
        {"surface before the wall", surface(1.0f, -1), WallDistance{1.5f, 0}, 0, orvik::kInteractionSurface, 1.0f, -1,
         7},
        {"surface on the wall", surface(1.5f, -1), WallDistance{1.5003f, 0}, 0, orvik::kInteractionSurface, 1.5f, -1,
         7},
        {"boundary on the wall", surface(1.5f, 2), WallDistance{1.5003f, 0}, 0, orvik::kInteractionTileWall, 1.5003f,
         -1, -1},
        {"repetitions spent", surface(2.0f, -1), WallDistance{1.5f, 0}, reps, orvik::kInteractionSurface, 2.0f, -1, 7},
    };
    for (const auto& c : cases) {
        orvik::Pcg32 rng;
        rng.seed(1, 1);
        const orvik::Pcg32 before = rng;
        // With a region count of 0, the empty table and the null region arrays are valid
        // arguments.
        const NextEvent e = orvik::decide_next_interaction(c.hit, c.wall, c.wraps_made, reps, orvik::MediumTableView{},
                                                           nullptr, nullptr, 0, kOrigin, kDir, rng);
        EXPECT_EQ(e.kind, c.kind) << c.what;
        EXPECT_EQ(e.distance, c.distance) << c.what;
        EXPECT_EQ(e.medium, c.medium) << c.what;
        EXPECT_EQ(e.key, c.key) << c.what;
        // The wall distance is reported whichever event wins, even when the repetitions are spent.
        EXPECT_EQ(e.wall_distance, c.wall.distance);
        // No number is drawn outside media.
        EXPECT_EQ(rng.state, before.state) << c.what;
        if (c.kind != orvik::kInteractionNone) {
            EXPECT_NEAR(e.position.x, kOrigin.x + c.distance, 1e-6f) << c.what;
        }
    }
}

TEST(NextInteraction, DrawsOneNumberInsideMediaAndTwoOnACollision) {
    const std::vector<orvik::OpticalTurbidMediumRecord> media{homogeneous_medium(0.5f), homogeneous_medium(1.5f)};
    const orvik::MediumTableView view{media.data(), 2};
    const int32_t region_media[] = {0, 1};
    const int32_t region_keys[] = {10, 11};
    int collisions = 0;
    int slot_one = 0;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        orvik::Pcg32 rng;
        // A separate stream per iteration makes the trials independent of how many numbers earlier
        // ones used.
        rng.seed(static_cast<uint64_t>(i), 9);
        orvik::Pcg32 mirror = rng;
        const NextEvent e = orvik::decide_next_interaction(surface(0.5f, -1), kNoWall, 0, 0, view, region_media,
                                                           region_keys, 2, kOrigin, kDir, rng);
        // The first draw sets the free path and happens whether or not it ends before the surface.
        // The second, which picks the slot, is spent only once a collision is certain.
        mirror.next_u32();
        if (e.kind == orvik::kInteractionMediumCollision) {
            ++collisions;
            mirror.next_u32();
            EXPECT_LT(e.distance, 0.5f);
            // Slot and medium index coincide here, so keys 10 and 11 show that the key comes from
            // the same slot as the medium.
            EXPECT_EQ(e.key, e.medium + 10);
            // The expected share is 1.5 / 2 = 0.75. With about 63,200 collisions its standard
            // error is near 1.7e-3, so the 8e-3 tolerance below is over four of them.
            slot_one += e.medium == 1;
            // ASSERT ends the test at the first failure, which avoids up to 1e5 repeated messages.
            ASSERT_NEAR(e.position.x, kOrigin.x + e.distance, 1e-6f);
        } else {
            ASSERT_EQ(e.kind, orvik::kInteractionSurface);
        }
        ASSERT_EQ(rng.state, mirror.state);
    }
    // Total extinction 2 over 0.5 m: P(collision) = 1 - e^-1 = 0.632; with
    // 1e5 samples the binomial standard error is 1.5e-3 (tolerance ~4 SE).
    EXPECT_NEAR(static_cast<double>(collisions) / n, 1.0 - std::exp(-1.0), 6e-3);
    // Medium 1 holds 3/4 of the extinction.
    EXPECT_NEAR(static_cast<double>(slot_one) / collisions, 0.75, 8e-3);
}

TEST(NextInteraction, NoCollisionBeyondTheRegionCapacityOrWithoutExtinction) {
    // Nine overlapping copies of the second medium would total 45 per metre, making a collision
    // before the surface at 10 m practically certain. Reaching the surface therefore shows that
    // the oversized stack was ignored.
    const std::vector<orvik::OpticalTurbidMediumRecord> media{homogeneous_medium(0.0f), homogeneous_medium(5.0f)};
    const orvik::MediumTableView view{media.data(), 2};
    const int32_t zero[] = {0};
    const int32_t nine_media[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const int32_t nine_keys[9] = {};
    // The pairs hold pointers to the arrays above, not copies, together with the matching count.
    for (const auto& [regions, count] : {std::pair{zero, 1}, std::pair{nine_media, 9}}) {
        orvik::Pcg32 rng;
        rng.seed(3, 3);
        orvik::Pcg32 mirror = rng;
        const NextEvent e = orvik::decide_next_interaction(surface(10.0f, -1), kNoWall, 0, 0, view, regions, nine_keys,
                                                           count, kOrigin, kDir, rng);
        EXPECT_EQ(e.kind, orvik::kInteractionSurface) << count;
        // The free-path number is still consumed when no collision is possible, so the stream
        // advances by one in both cases.
        mirror.next_u32();
        EXPECT_EQ(rng.state, mirror.state);
    }
}

}  // namespace
