// The walk towards a light over a stand-in tracer: surfaces on the x axis,
// no Embree, so that the walk's order of events is tested on its own.
#include "core/shading/light_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

struct Surface {
    float x;
    int32_t medium;  // -1: opaque
    int32_t key;
};

// Surfaces at fixed x, met by rays along +x (of surfaces at one x, the
// first listed); the regions around a point are the preset `around`
// (counted, to see the re-reads).
struct LineTracer {
    std::vector<Surface> surfaces;
    medium::RegionStack around;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    int32_t num_repetitions = 0;
    SceneHeights heights;
    mutable int32_t region_queries = 0;

    WalkHit closest(Vec3f origin, Vec3f direction, int32_t, uint32_t&) const {
        WalkHit best;
        for (const Surface& s : surfaces) {
            const float t = (s.x - origin.x) / direction.x;
            if (t > 1e-4f && (!best.hit || t < best.t)) {
                best.hit = true;
                best.t = t;
                best.position = origin + direction * t;
                best.medium = s.medium;
                best.key = s.key;
            }
        }
        return best;
    }
    medium::RegionStack regions_at(Vec3f, Vec3f, float, uint32_t&) const {
        ++region_queries;
        return around;
    }
    bool requery_after_crossing(const WalkHit&) const { return false; }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        const Vec3f start = position - direction * behind;
        for (const Surface& s : surfaces) {
            const float t = (s.x - start.x) / direction.x;
            if (s.medium >= 0 && t >= 0.0f && t <= behind + ahead) note_crossing(out, s.medium, s.key, t, false);
        }
    }
};

// Every medium has extinction 0.5 per metre; opaque surfaces pass when `glass`.
struct DepthPolicy {
    bool glass = false;
    float depth = 0.0f;
    int32_t opaque = 0;
    float extinction(const medium::RegionStack& regions, Vec3f) const { return 0.5f * regions.depth; }
    bool add_segment(const medium::RegionStack&, Vec3f, float length, float extinction) {
        depth += length * extinction;
        return true;
    }
    bool pass_opaque(const WalkHit&) {
        ++opaque;
        return glass;
    }
};

medium::RegionStack inside(int32_t n) {
    medium::RegionStack s;
    for (int32_t i = 0; i < n; ++i) s.apply_crossing(i, 100 + i, 0.0f);
    return s;
}

TEST(LightWalk, EventsInOrder) {
    struct Case {
        std::string name;
        std::vector<Surface> surfaces;
        int32_t start_regions;
        bool glass;
        LightWalkEnd end;
        float depth;
        int32_t opaque;
        uint32_t status;
    };
    // Panes of glass at x = 1, 2, ...: each is a step of the walk.
    std::vector<Surface> panes;
    for (int32_t k = 1; k <= kLightWalkSteps + 1; ++k) panes.push_back({static_cast<float>(k), -1, k});
    const Case cases[] = {
        {"empty scene", {}, 0, false, LightWalkEnd::escaped, 0.0f, 0, 0u},
        // Enters at 1 and leaves at 3 (the same key): 2 m at 0.5 / m.
        {"through a medium", {{1.0f, 0, 7}, {3.0f, 0, 7}}, 0, false, LightWalkEnd::escaped, 1.0f, 0, 0u},
        // Leaves its starting region at 2, then an opaque surface at 4 stops it.
        {"out of a medium into a wall", {{2.0f, 0, 100}, {4.0f, -1, 1}}, 1, false, LightWalkEnd::stopped, 1.0f, 1, 0u},
        // A surface the policy passes: the walk goes on behind it.
        {"through glass", {{4.0f, -1, 1}, {5.0f, 0, 9}, {6.0f, 0, 9}}, 0, true, LightWalkEnd::escaped, 0.5f, 1, 0u},
        // Two boxes that touch at 2: the leaving face of one and the
        // entering face of the other lie there together, listed either way.
        {"touching, leaving face found",
         {{1.0f, 0, 7}, {2.0f, 0, 7}, {2.0f, 1, 8}, {3.0f, 1, 8}},
         0,
         false,
         LightWalkEnd::escaped,
         1.0f,
         0,
         0u},
        {"touching, entering face found",
         {{1.0f, 0, 7}, {2.0f, 1, 8}, {2.0f, 0, 7}, {3.0f, 1, 8}},
         0,
         false,
         LightWalkEnd::escaped,
         1.0f,
         0,
         0u},
        // A box resting on another inside which the walk starts: it leaves
        // the one it is in where it enters the other.
        {"resting on the starting region",
         {{2.0f, 0, 100}, {2.0f, 1, 9}, {4.0f, 1, 9}},
         1,
         false,
         LightWalkEnd::escaped,
         2.0f,
         0,
         0u},
        // In a medium whose boundary is never met ahead.
        {"unbounded", {}, 1, false, LightWalkEnd::unbounded, 0.0f, 0, 0u},
        // A ninth nested region does not fit the stack; k regions over
        // each metre before it. What the walk would drop is an error.
        {"overflow",
         {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6}, {7, 0, 7}, {8, 0, 8}, {9, 0, 9}},
         0,
         false,
         LightWalkEnd::overflow,
         18.0f,
         0,
         2u},
        // Out of steps before the light: an error too.
        {"exhausted", panes, 0, true, LightWalkEnd::exhausted, 0.0f, kLightWalkSteps, 4u},
    };
    for (const Case& c : cases) {
        LineTracer tracer;
        tracer.surfaces = c.surfaces;
        DepthPolicy policy;
        policy.glass = c.glass;
        Vec3f origin{0.0f, 0.0f, 0.0f};
        medium::RegionStack regions = inside(c.start_regions);
        uint32_t status = 0;
        EXPECT_EQ(walk_to_light(tracer, policy, origin, Vec3f{1.0f, 0.0f, 0.0f}, regions, status), c.end) << c.name;
        // Each crossing steps 2e-4 on: depths are short by up to 0.004.
        EXPECT_NEAR(policy.depth, c.depth, 5e-3f) << c.name;
        EXPECT_EQ(policy.opaque, c.opaque) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(LightWalk, WrapsThroughTileWallsAndRereadsTheRegions) {
    // A 10 m tile repeated twice; the walk starts at x = 9 in one region
    // (0.5 / m): after each wall the regions are read anew (still one), so
    // the depth grows by 0.5 per metre up to the last wall, after which the
    // medium never ends.
    LineTracer tracer;
    tracer.tile_x = 10.0f;
    tracer.tile_y = 10.0f;
    tracer.num_repetitions = 2;
    tracer.around = inside(1);
    DepthPolicy policy;
    Vec3f origin{9.0f, 5.0f, 5.0f};
    medium::RegionStack regions = inside(1);
    uint32_t status = 0;
    EXPECT_EQ(walk_to_light(tracer, policy, origin, Vec3f{1.0f, 0.0f, 0.0f}, regions, status), LightWalkEnd::unbounded);
    EXPECT_EQ(tracer.region_queries, 2);
    // 1 m to the first wall, then 10 m less the step past it.
    EXPECT_NEAR(policy.depth, 0.5f * (11.0f - kRayStepOff), 1e-4f);
    EXPECT_NEAR(origin.x, kRayStepOff, 1e-5f);

    // Without media the same walk escapes after its two wraps.
    tracer.around = medium::RegionStack{};
    regions = medium::RegionStack{};
    origin = Vec3f{9.0f, 5.0f, 5.0f};
    EXPECT_EQ(walk_to_light(tracer, policy, origin, Vec3f{1.0f, 0.0f, 0.0f}, regions, status), LightWalkEnd::escaped);
}

// A canopy of one region (0.5 / m) below z = 1 over a narrow tile: the
// regions around a point are read from its height.
struct CanopyTracer : LineTracer {
    medium::RegionStack regions_at(Vec3f origin, Vec3f, float, uint32_t&) const {
        return origin.z < 1.0f ? inside(1) : medium::RegionStack{};
    }
};

TEST(LightWalk, ARayAboveTheSceneEscapesWhateverTheRepetitions) {
    // A low sun (84 degrees) from half-way down the canopy wraps about 250
    // times on a 2 cm tile before it leaves the top, and a ray above the
    // scene wraps on for as many repetitions as allowed: neither may exhaust
    // the walk.
    constexpr float kTile = 0.02f;
    const Vec3f sun = normalize(Vec3f{0.995f, 0.0f, 0.0998f});
    const float in_canopy = 0.5f / sun.z;
    struct Case {
        int32_t repetitions;
        float start_z;
        LightWalkEnd end;
        float depth;
    };
    const Case cases[] = {
        {1000, 0.5f, LightWalkEnd::escaped, 0.5f * in_canopy},
        {1000000, 0.5f, LightWalkEnd::escaped, 0.5f * in_canopy},
        // Light on its way in crosses the tiles whatever their count.
        {100, 0.5f, LightWalkEnd::escaped, 0.5f * in_canopy},
        {1, 0.5f, LightWalkEnd::escaped, 0.5f * in_canopy},
        {126, 1.5f, LightWalkEnd::escaped, 0.0f},
        {127, 1.5f, LightWalkEnd::escaped, 0.0f},
        {1000000, 1.5f, LightWalkEnd::escaped, 0.0f},
    };
    for (const Case& c : cases) {
        CanopyTracer tracer;
        tracer.tile_x = kTile;
        tracer.tile_y = kTile;
        tracer.num_repetitions = c.repetitions;
        tracer.heights = SceneHeights{0.0f, 1.0f};
        DepthPolicy policy;
        Vec3f origin{0.5f * kTile, 0.5f * kTile, c.start_z};
        uint32_t status = 0;
        medium::RegionStack regions = tracer.regions_at(origin, sun, 0.0f, status);
        EXPECT_EQ(walk_to_light(tracer, policy, origin, sun, regions, status), c.end) << c.repetitions;
        // The canopy top is noticed at the next wall, one segment late, and
        // the 2e-4 steps past the walls are not counted.
        EXPECT_NEAR(policy.depth, c.depth, 0.04f) << c.repetitions;
        EXPECT_EQ(status, 0u);
    }
}

TEST(LightWalk, AFailedRegionQueryEndsTheWalk) {
    struct FailingTracer : LineTracer {
        medium::RegionStack regions_at(Vec3f, Vec3f, float, uint32_t& status) const {
            status |= 2u;
            return {};
        }
    };
    FailingTracer tracer;
    tracer.tile_x = 10.0f;
    tracer.tile_y = 10.0f;
    tracer.num_repetitions = 1;
    DepthPolicy policy;
    Vec3f origin{9.0f, 5.0f, 5.0f};
    medium::RegionStack regions;
    uint32_t status = 0;
    EXPECT_EQ(walk_to_light(tracer, policy, origin, Vec3f{1.0f, 0.0f, 0.0f}, regions, status), LightWalkEnd::failed);
    EXPECT_EQ(status, 2u);
}

}  // namespace
}  // namespace orvik
