// A LiDAR beam sub-ray over plain tables and a stand-in tracer: range along
// the ray, and the hit's instance, material and global primitive from the
// instance table.
#include "backends/cpu/transport/lidar_pulses.h"
#include "tests/backends/cpu/transport/placed_triangles.h"

#include <gtest/gtest.h>

namespace {

using orvik::PreliminaryHit;
using orvik::Vec3f;

// Reports a hit on primitive 0 of `instance` at distance t, or a miss when
// instance is -1.
struct PulseStandInTracer {
    int32_t instance = 0;
    float t = 0.0f;

    PreliminaryHit closest(Vec3f, Vec3f, float, float tmax, bool) const {
        PreliminaryHit hit;
        hit.t = instance < 0 ? tmax : t;
        if (instance < 0) return hit;
        hit.primitive = 0;
        hit.instance = instance;
        hit.u = hit.v = 0.25f;
        return hit;
    }
    bool occluded(Vec3f, Vec3f, float) const { return false; }
};

TEST(LidarBeamSample, RangeAlongTheRayAndTheHitFromTheInstanceTable) {
    // The second placed triangle has another material.
    orvik::test::PlacedTriangles scene;
    scene.instances[1].material_id = 3;
    const orvik::SceneTables& tables = scene.tables;

    struct Case {
        const char* what;
        PulseStandInTracer tracer;
        bool hit;
        float range;
        int32_t material;
        int32_t primitive;
    };
    const Case cases[] = {
        {"first instance", {0, 10.0f}, true, 10.0f, 0, 0},
        {"second instance", {1, 6.5f}, true, 6.5f, 3, 1},
        {"miss", {-1, 0.0f}, false, 0.0f, -1, -1},
    };
    const Vec3f origin{1, 1, 10};
    const Vec3f down{0, 0, -1};
    for (const Case& c : cases) {
        const orvik::embree::LidarBeamTrace trace =
            orvik::embree::trace_lidar_beam_sample(tables, c.tracer, origin, down);
        EXPECT_EQ(trace.hit, c.hit) << c.what;
        EXPECT_FLOAT_EQ(trace.distance_m, c.range) << c.what;
        EXPECT_EQ(trace.status, 0u) << c.what;
        if (c.hit) {
            EXPECT_FLOAT_EQ(trace.closest.position[2], origin.z - c.range) << c.what;
            EXPECT_EQ(trace.closest.material_id, c.material) << c.what;
            EXPECT_EQ(trace.closest.global_primitive_id, c.primitive) << c.what;
        }
    }
}

}  // namespace
