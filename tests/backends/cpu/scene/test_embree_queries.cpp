// Queries of EmbreeSceneManager that the Python surface does not show:
// texture coordinates and their gradients, shading normals, occlusion, the
// query pin, a failed build and thread-count independence.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using orvik::ClosestHit;
using orvik::Float2;
using orvik::Float3;
using orvik::Int3;
using orvik::QueryRay;
using orvik::embree::EmbreeSceneManager;

using orvik::test::kUnitQuad;
using orvik::test::kUnitQuadTriangles;

// Rays are traced in float; 1e-5 allows a few ulps at the scene's scale (up to ~10).
constexpr float kQueryTolerance = 1e-5f;

// Every field a query writes, compared exactly.
bool same_hit(const ClosestHit& a, const ClosestHit& b) {
    const auto same = [](const float* x, const float* y, int n) {
        for (int k = 0; k < n; ++k) {
            if (x[k] != y[k]) return false;
        }
        return true;
    };
    return a.t == b.t && same(a.position, b.position, 3) && same(a.shading_normal, b.shading_normal, 3) &&
           same(a.geometric_normal, b.geometric_normal, 3) && same(a.uv, b.uv, 2) && same(a.du, b.du, 3) &&
           same(a.dv, b.dv, 3) && a.material_id == b.material_id && a.primitive_id == b.primitive_id &&
           a.global_primitive_id == b.global_primitive_id && a.instance_index == b.instance_index && a.hit == b.hit &&
           a.back_face == b.back_face && a.has_uv == b.has_uv;
}

ClosestHit down_onto(const EmbreeSceneManager& scene, float x, float y) {
    return scene.intersect_closest({x, y, 10}, {0, 0, -1}, 0, 1e30f, false);
}

TEST(EmbreeQueries, TextureCoordinatesAndTheirWorldGradients) {
    EmbreeSceneManager scene;
    // uv = (x, y) on the unit quad; the instance scales it by 2, so in world
    // space u grows by 1/2 per unit of x.
    scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 3, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 4, {});
    scene.add_instance(0, 1, 2, 3, 2);
    scene.add_instance(1, 10, 0, 0, 1);
    scene.build();

    const ClosestHit hit = down_onto(scene, 1.5f, 3.0f);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.has_uv, 1);
    EXPECT_NEAR(hit.uv[0], 0.25f, kQueryTolerance);
    EXPECT_NEAR(hit.uv[1], 0.5f, kQueryTolerance);
    EXPECT_NEAR(hit.du[0], 0.5f, kQueryTolerance);
    EXPECT_NEAR(hit.du[1], 0.0f, kQueryTolerance);
    EXPECT_NEAR(hit.dv[1], 0.5f, kQueryTolerance);
    EXPECT_NEAR(hit.dv[0], 0.0f, kQueryTolerance);
    EXPECT_NEAR(hit.position[0], 1.5f, kQueryTolerance);
    EXPECT_NEAR(hit.position[2], 3.0f, kQueryTolerance);
    EXPECT_EQ(hit.t, 7.0f);

    const ClosestHit plain = down_onto(scene, 10.5f, 0.5f);
    ASSERT_TRUE(plain.hit);
    EXPECT_EQ(plain.has_uv, 0);
    EXPECT_EQ(plain.material_id, 4);
    EXPECT_EQ(plain.global_primitive_id, 2 + plain.primitive_id);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(plain.du[k], 0.0f);
}

TEST(EmbreeQueries, ShadingNormalsBlendTheVertexNormalsOnTheGeometricSide) {
    EmbreeSceneManager scene;
    // Every vertex normal leans toward +x; mirrored in z by the instance, the
    // blend must come out on the side of the (mirrored) geometric normal.
    const Float3 lean{0.6f, 0, 0.8f};
    scene.add_mesh(kUnitQuad, {lean, lean, lean, lean}, kUnitQuadTriangles, 0, {});
    scene.add_instance_xform(0, std::array<float, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0}.data());
    scene.build();
    const ClosestHit from_above = down_onto(scene, 0.25f, 0.25f);
    ASSERT_TRUE(from_above.hit);
    // A z-mirror keeps the winding's normal as seen in world space (+z).
    EXPECT_EQ(from_above.back_face, 0);
    EXPECT_NEAR(from_above.geometric_normal[2], 1.0f, kQueryTolerance);
    // The normal transform of the mirror maps (0.6, 0, 0.8) to (-0.6, 0, 0.8).
    EXPECT_NEAR(from_above.shading_normal[0], -0.6f, kQueryTolerance);
    EXPECT_NEAR(from_above.shading_normal[2], 0.8f, kQueryTolerance);

    const ClosestHit from_below = scene.intersect_closest({0.25f, 0.25f, -5}, {0, 0, 1}, 0, 1e30f, false);
    EXPECT_EQ(from_below.back_face, 1);
    EXPECT_NEAR(from_below.geometric_normal[2], -1.0f, kQueryTolerance);
    EXPECT_LT(from_below.shading_normal[2], 0.0f);
}

TEST(EmbreeQueries, SkippingStartsBehindTheOriginAndReportsOrdinarySurfacesAtZero) {
    EmbreeSceneManager scene;
    scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    // Without media no surface is a medium boundary, so the surface the ray
    // starts on is reported at distance 0.
    const ClosestHit hit = scene.intersect_closest({0.5f, 0.5f, 0}, {0, 0, -1}, 0, 1e30f, true);
    ASSERT_TRUE(hit.hit);
    EXPECT_NEAR(hit.t, 0.0f, kQueryTolerance);
    const ClosestHit away = scene.intersect_closest({0.5f, 0.5f, 1}, {0, 0, 1}, 0, 7.0f, true);
    EXPECT_FALSE(away.hit);
    EXPECT_EQ(away.t, 7.0f);
}

TEST(EmbreeQueries, Occlusion) {
    EmbreeSceneManager scene;
    EXPECT_FALSE(scene.occluded({0.5f, 0.5f, 1}, {0, 0, -1}, 5));  // never built: nothing to hit
    scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    EXPECT_TRUE(scene.occluded({0.5f, 0.5f, 1}, {0, 0, -1}, 5));
    EXPECT_FALSE(scene.occluded({0.5f, 0.5f, 1}, {0, 0, -1}, 0.5f));
    EXPECT_FALSE(scene.occluded({0.5f, 0.5f, 1}, {0, 0, 1}, 5));
    // Within 1e-4 of the origin nothing counts.
    EXPECT_FALSE(scene.occluded({0.5f, 0.5f, 0.00005f}, {0, 0, -1}, 5));
}

TEST(EmbreeQueries, RepetitiveWallDistanceUsesTheSceneTile) {
    EmbreeSceneManager scene;
    EXPECT_EQ(scene.repetitive_wall_distance({1, 1, 0}, {1, 0, 0}).axis, -1);
    scene.set_repetitive(2, 10, 10);
    const orvik::WallDistance wall = scene.repetitive_wall_distance({1, 1, 0}, {1, 0, 0});
    EXPECT_EQ(wall.distance, 9.0f);
    EXPECT_EQ(wall.axis, 0);
}

TEST(EmbreeQueries, APinnedSceneRefusesBuildsAndEdits) {
    EmbreeSceneManager scene;
    scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    const auto identity = orvik::identity_transform();
    const std::vector<std::pair<const char*, std::function<void()>>> edits{
        {"build", [&] { scene.build(); }},
        {"refit_ias", [&] { scene.refit_ias(); }},
        {"clear_for_reuse", [&] { scene.clear_for_reuse(); }},
        {"build_reuse_geometry", [&] { scene.build_reuse_geometry(); }},
        {"add_mesh", [&] { scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, 0, {}); }},
        {"add_instance", [&] { scene.add_instance(0, 0, 0, 0, 1); }},
        {"add_instance_xform", [&] { scene.add_instance_xform(0, identity.data()); }},
        {"add_instances_xform", [&] { scene.add_instances_xform(0, identity.data(), 1); }},
        {"update_instance_transform", [&] { scene.update_instance_transform(0, identity); }},
    };
    {
        const EmbreeSceneManager::QueryPin pin(scene);
        for (const auto& [name, edit] : edits) {
            try {
                edit();
                ADD_FAILURE() << name << " ran on a pinned scene";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Embree: the scene is in use by a running query", 0), 0u) << name;
            }
        }
        // Queries still run, and nothing was changed.
        EXPECT_TRUE(down_onto(scene, 0.5f, 0.5f).hit);
        EXPECT_EQ(scene.trace_closest({}).size(), 0u);
    }
    EXPECT_TRUE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_EQ(scene.num_instances(), 1);
    for (const auto& [name, edit] : edits) EXPECT_NO_THROW(edit()) << name;
}

TEST(EmbreeQueries, AFailedBuildLeavesTheSceneUnbuilt) {
    EmbreeSceneManager scene;
    // 65536 triangles instanced 32769 times: more global primitives than an
    // int32 primitive id can number.
    scene.add_mesh(kUnitQuad, {}, std::vector<Int3>(65536, Int3{0, 1, 2}), 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    ASSERT_TRUE(scene.is_built());
    std::vector<float> transforms;
    for (int k = 0; k < 32768; ++k) {
        const auto t = orvik::identity_transform();
        transforms.insert(transforms.end(), t.begin(), t.end());
    }
    scene.add_instances_xform(0, transforms.data(), 32768);
    EXPECT_THROW(scene.build(), std::overflow_error);
    EXPECT_FALSE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_THROW(scene.trace_closest({QueryRay{}}), std::runtime_error);
    EXPECT_THROW(scene.refit_ias(), std::runtime_error);
    EXPECT_THROW(scene.build_reuse_geometry(), std::runtime_error);
}

TEST(EmbreeQueries, BatchResultsDoNotDependOnTheThreadCount) {
    EmbreeSceneManager scene;
    scene.add_mesh(kUnitQuad, {{0, 0, 1}, {0, 0.6f, 0.8f}, {0.6f, 0, 0.8f}, {0, 0, 1}}, kUnitQuadTriangles, 2, {});
    for (int i = 0; i < 50; ++i) {
        scene.add_instance(0, static_cast<float>(i % 7), static_cast<float>(i / 7), 0.1f * static_cast<float>(i),
                           1.0f + 0.01f * static_cast<float>(i));
    }
    scene.build();
    // 20000 rays from a fixed seed over the 7 x 8 field of quads, many hitting.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<QueryRay> rays(20000);
    for (QueryRay& ray : rays) {
        ray.origin[0] = 8 * unit(rng);
        ray.origin[1] = 8 * unit(rng);
        ray.origin[2] = 10;
        ray.direction[0] = unit(rng) - 0.5f;
        ray.direction[1] = unit(rng) - 0.5f;
        ray.direction[2] = -1;
        ray.tmin = 1e-4f;
        ray.tmax = 1e30f;
    }
    const std::vector<ClosestHit> one = scene.trace_closest(rays, 1);
    int hits = 0;
    for (unsigned threads : {3u, 8u, 0u}) {
        const std::vector<ClosestHit> many = scene.trace_closest(rays, threads);
        ASSERT_EQ(many.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i) {
            ASSERT_TRUE(same_hit(many[i], one[i])) << "ray " << i << ", " << threads << " threads";
        }
    }
    for (const ClosestHit& h : one) hits += h.hit;
    EXPECT_GT(hits, 1000);
}

}  // namespace
