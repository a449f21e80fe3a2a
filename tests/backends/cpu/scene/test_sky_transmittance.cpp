// Transmittance from a point to the sky through vegetation media, surfaces
// and the repetitive tile.
#include "backends/cpu/scene/sky_transmittance.h"
#include "core/leaf_projection.h"
#include "tests/backends/cpu/scene/embree_box_scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik {
namespace {

using test::EmbreeBoxScene;
using test::spherical_vegetation;

// The transmittance of a walk that must not fail.
float sky_ok(const embree::MediumBoundaryScene& scene, Vec3f& origin, Vec3f direction) {
    uint32_t status = 0;
    const float t = embree::sky_transmittance(scene, origin, direction, status);
    EXPECT_EQ(status, 0u);
    return t;
}

using orvik::test::slab_over_ground;

TEST(SkyTransmittance, BeerLambertFromBelowAndFromInside) {
    EmbreeBoxScene s;
    slab_over_ground(s);
    s.build();
    struct Case {
        Vec3f origin;
        float expected;  // 2e-4 skipped past each crossing changes it by ~1e-4
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.001f}, std::exp(-1.0f)},  // 2 m of slab
        {{0.5f, 0.5f, 2.0f}, std::exp(-0.5f)},    // 1 m, starting inside
        {{0.5f, 0.5f, 4.0f}, 1.0f},               // above everything
    };
    for (const Case& c : cases) {
        Vec3f origin = c.origin;
        EXPECT_NEAR(sky_ok(s.view(), origin, Vec3f{0, 0, 1}), c.expected, 2e-4f) << c.origin.z;
    }
}

TEST(SkyTransmittance, OpaqueSurfaceAndDenseMediumGiveZero) {
    EmbreeBoxScene s;
    slab_over_ground(s);
    s.build();
    Vec3f below{0.5f, 0.5f, -1.0f};  // under the ground quad
    EXPECT_EQ(sky_ok(s.view(), below, Vec3f{0, 0, 1}), 0.0f);

    EmbreeBoxScene dense;
    dense.add_box({-10, -10, 1}, {10, 10, 3}, 0);
    dense.material_medium_ids = {0};
    dense.media = {spherical_vegetation(20.0f)};  // optical depth 20 over 2 m: below the 1e-6 cutoff
    dense.build();
    Vec3f origin{0.5f, 0.5f, 0.0f};
    EXPECT_EQ(sky_ok(dense.view(), origin, Vec3f{0, 0, 1}), 0.0f);
}

TEST(SkyTransmittance, RepetitiveSlabAlongASlantPath) {
    // The slab fills the tile [0, 1] x [0, 1] up to z = 2; at 60 degrees from
    // the zenith the path in it is 4 m long: e^-2, wrapping about four times.
    EmbreeBoxScene s;
    orvik::test::build_repetitive_slab(s);
    const float a = 60.0f * 3.14159265f / 180.0f;
    Vec3f origin{0.5f, 0.5f, 0.5f};
    const float t = sky_ok(s.view(), origin, Vec3f{std::sin(a), 0.0f, std::cos(a)});
    // Starting at z = 0.5 leaves 1.5 / cos 60 = 3 m: optical depth 1.5.
    EXPECT_NEAR(t, std::exp(-1.5f), 5e-4f);
    EXPECT_GT(origin.z, 0.5f);  // the origin advanced with the walk

    // Without repetitions the ray leaves the slab through its side.
    s.num_repetitions = 0;
    Vec3f origin2{0.5f, 0.5f, 0.5f};
    EXPECT_NEAR(sky_ok(s.view(), origin2, Vec3f{std::sin(a), 0.0f, std::cos(a)}), std::exp(-0.5f * 0.5f / std::sin(a)),
                5e-4f);
}

}  // namespace
}  // namespace orvik
