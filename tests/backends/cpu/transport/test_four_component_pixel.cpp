// One four-component pixel over plain tables and a stand-in tracer: which
// hit counts as soil or leaf, and which way the sun ray is tested.
#include "backends/cpu/transport/four_component_pixel.h"
#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace {

using orvik::PreliminaryHit;
using orvik::Vec3f;

// Every primary ray hits `instance` 10 units ahead (or misses when it is
// -2); a ray is blocked when it runs within a few degrees of `blocked`.
struct PixelStandInTracer {
    int32_t instance = 0;
    Vec3f blocked{0, 0, 0};

    PreliminaryHit closest(Vec3f, Vec3f, float, float tmax, bool) const {
        PreliminaryHit hit;
        hit.t = instance == -2 ? tmax : 10.0f;
        if (instance == -2) return hit;
        hit.primitive = 0;
        hit.instance = instance;
        hit.u = hit.v = 0.25f;
        return hit;
    }
    bool occluded(Vec3f, Vec3f direction, float) const { return dot(direction, blocked) > 0.99f; }
};

TEST(FourComponentPixel, ClassFollowsTheHitInstanceAndTheSunRay) {
    // A horizontal triangle placed twice: instance 0 is the terrain.
    orvik::test::PlacedTriangles scene;
    orvik::SceneTables& tables = scene.tables;
    tables.sensor.width = 2;
    tables.sensor.height = 2;
    tables.sensor.ortho_width = 1;
    tables.sensor.ortho_height = 1;
    // Looking straight down from z = 5 (the camera looks along -z of its frame).
    const float camera[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5};
    for (int k = 0; k < 12; ++k) tables.sensor.cam_xform[k] = camera[k];
    const float sun[3] = {0.6f, 0, 0.8f};
    for (int k = 0; k < 3; ++k) tables.emitter.direction[k] = sun[k];

    struct Case {
        const char* what;
        int32_t instance;
        int32_t terrain;
        Vec3f blocked;
        uint8_t label;
        int32_t share;  // class holding every ray
    };
    const Vec3f towards_sun{0.6f, 0, 0.8f};
    const Vec3f away_from_sun{-0.6f, 0, -0.8f};
    const Case cases[] = {
        {"terrain, sun ray clear", 0, 0, away_from_sun, 1, 0},
        {"plant, sun ray clear", 1, 0, away_from_sun, 2, 1},
        {"terrain, sun ray blocked", 0, 0, towards_sun, 3, 2},
        {"plant, sun ray blocked", 1, 0, towards_sun, 4, 3},
        {"no terrain instance: every hit is leaf", 0, -1, away_from_sun, 2, 1},
        {"miss", -2, 0, towards_sun, 0, -1},
    };
    for (const Case& c : cases) {
        const PixelStandInTracer tracer{c.instance, c.blocked};
        uint8_t label = 99;
        float fractions[4] = {-1, -1, -1, -1};
        orvik::embree::four_component_worker(tables, tracer, 1, 0, 2, 4, c.terrain, label, fractions);
        EXPECT_EQ(label, c.label) << c.what;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(fractions[k], k == c.share ? 1.0f : 0.0f) << c.what << " class " << k;
    }
}

// Reports one preliminary hit 7.5 units ahead, whatever the ray, or a miss.
struct OneHitStandIn {
    PreliminaryHit hit;

    PreliminaryHit closest(Vec3f, Vec3f, float, float tmax, bool) const {
        if (hit.primitive >= 0) return hit;
        PreliminaryHit miss;
        miss.t = tmax;
        return miss;
    }
    bool occluded(Vec3f, Vec3f, float) const { return false; }
};

TEST(FourComponentPixel, TheImagersHitHoldsWhatTheFullRecordHolds) {
    // The imager reads a hit's point, instance and geometric normal without
    // expanding the whole record: each must keep the full record's bits.
    orvik::test::PlacedTriangles scene;
    // Instance 1 mirrored, sheared and scaled: its normal is no copy of the object's.
    const float placed[12] = {-2, 0.5f, 0, 1, 0, 1, 0.3f, -2, 0, 0, 3, 0.5f};
    std::copy(std::begin(placed), std::end(placed), scene.instances[1].transform);
    struct Case {
        const char* what;
        int32_t instance;  // -2: a miss
        Vec3f ng;
        Vec3f direction;
    };
    const Case cases[] = {
        {"unplaced, front face", 0, {0, 0, 2}, {0.1f, 0, -1}},
        {"unplaced, back face", 0, {0, 0, 2}, {0.1f, 0, 1}},
        {"placed, front face", 1, {0.2f, 0.1f, 1}, {0.3f, -0.2f, -1}},
        {"placed, back face", 1, {0.2f, 0.1f, 1}, {0.3f, -0.2f, 1}},
        {"instance outside the table", 5, {0, 1, 1}, {0, 0.5f, -1}},
        {"no normal: the fallback faces the ray", 0, {0, 0, 0}, {0, 0, 1}},
        {"miss", -2, {0, 0, 1}, {0, 0, -1}},
    };
    const Vec3f origin{0.25f, -0.5f, 4.0f};
    for (const Case& c : cases) {
        OneHitStandIn stand_in;
        if (c.instance != -2) {
            stand_in.hit.t = 7.5f;
            stand_in.hit.primitive = 0;
            stand_in.hit.instance = c.instance;
            stand_in.hit.u = 0.25f;
            stand_in.hit.v = 0.5f;
            orvik::store_vec3(c.ng, stand_in.hit.ng);
        }
        const Vec3f d = orvik::normalize(c.direction);
        const orvik::TableTracer<OneHitStandIn> full{orvik::hit_tables(scene.tables), stand_in};
        const orvik::embree::FourComponentTracer<OneHitStandIn> lean{orvik::hit_tables(scene.tables), stand_in};
        const orvik::ClosestHit expected = full.closest(origin, d, orvik::kRayStart, 1e30f);
        const orvik::embree::FourComponentHit hit = lean.closest(origin, d, orvik::kRayStart, 1e30f);
        ASSERT_EQ(hit.hit, expected.hit) << c.what;
        if (!hit.hit) continue;
        EXPECT_EQ(hit.instance_index, expected.instance_index) << c.what;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(std::bit_cast<uint32_t>(hit.position[k]), std::bit_cast<uint32_t>(expected.position[k]))
                << c.what << " position " << k;
            EXPECT_EQ(std::bit_cast<uint32_t>(hit.geometric_normal[k]),
                      std::bit_cast<uint32_t>(expected.geometric_normal[k]))
                << c.what << " normal " << k;
        }
    }
}

}  // namespace
