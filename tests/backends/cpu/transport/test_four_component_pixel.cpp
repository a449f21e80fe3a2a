// One four-component pixel over plain tables and a stand-in tracer: which
// hit counts as soil or leaf, and which way the sun ray is tested.
#include "backends/cpu/transport/four_component_pixel.h"
#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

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

}  // namespace
