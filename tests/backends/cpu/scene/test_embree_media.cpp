// The optical turbid media of EmbreeSceneManager: the scene flags and
// argument filters a build sets from them, and their life across edits,
// clear_for_reuse and running queries.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::ClosestHit;
using orvik::Float3;
using orvik::Int3;
using orvik::embree::EmbreeSceneManager;

using orvik::test::kUnitQuad;
using orvik::test::kUnitQuadTriangles;
const RTCSceneFlags kRobust = RTC_SCENE_FLAG_ROBUST;  // 4
const auto kRobustFilter =
    static_cast<RTCSceneFlags>(RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS);  // 12

// A scene of three materials; quad j (at height j) uses material
// mesh_materials[j]. Medium 0 bounds material 0 and medium 1 material 1;
// `homogeneous` lists the media turned homogeneous.
void make_scene(EmbreeSceneManager& scene, const std::vector<int32_t>& mesh_materials,
                const std::vector<int32_t>& material_medium_ids, const std::vector<int32_t>& homogeneous) {
    for (int k = 0; k < 3; ++k) scene.add_material(0, 0, 0, 0);
    for (size_t j = 0; j < mesh_materials.size(); ++j) {
        scene.add_mesh(kUnitQuad, {}, kUnitQuadTriangles, mesh_materials[j], {});
        scene.add_instance(static_cast<int32_t>(j), 0, 0, static_cast<float>(j), 1);
    }
    const std::vector<float> density{2.0f, 1.0f};
    const std::vector<int32_t> types{1, 0};
    const std::vector<int32_t> orientations{1, 1};
    const std::vector<float> lengths{0.1f, 0.1f};
    scene.set_optical_turbid_media(density, types, orientations, lengths, material_medium_ids);
    for (const int32_t m : homogeneous) scene.set_homogeneous_medium(m, 0, 290.0f, 1.0f, 0.5f);
}

struct FlagCase {
    const char* what;
    std::vector<int32_t> mesh_materials;
    std::vector<int32_t> material_medium_ids;
    std::vector<int32_t> homogeneous;
    bool homogeneous_boundary;
    RTCSceneFlags top;
    std::vector<RTCSceneFlags> meshes;
};

// Every scene is robust (watertight on shared edges); the argument filters
// come when a mesh bounds a medium (its boundaries are then collectable).
TEST(EmbreeMedia, RobustScenesAndFiltersWhenAMeshBoundsAMedium) {
    const FlagCase cases[] = {
        {"no medium", {0, 1, 2}, {-1, -1, -1}, {}, false, kRobust, {kRobust, kRobust, kRobust}},
        {"vegetation only",
         {0, 1, 2},
         {0, 1, -1},
         {},
         false,
         kRobustFilter,
         {kRobustFilter, kRobustFilter, kRobustFilter}},
        {"homogeneous medium on a material no mesh uses",
         {1, 2},
         {0, 1, -1},
         {0},
         false,
         kRobustFilter,
         {kRobustFilter, kRobustFilter}},
        {"homogeneous medium on a material no mesh uses, no other medium",
         {2},
         {0, -1, -1},
         {0},
         false,
         kRobust,
         {kRobust}},
        // Only boundary geometry (vegetation too) calls the filters.
        {"homogeneous and vegetation boundaries beside a plain surface",
         {0, 1, 2},
         {0, 1, -1},
         {0},
         true,
         kRobustFilter,
         {kRobustFilter, kRobustFilter, kRobustFilter}},
    };
    for (const auto& c : cases) {
        EmbreeSceneManager scene;
        make_scene(scene, c.mesh_materials, c.material_medium_ids, c.homogeneous);
        scene.build();
        EXPECT_EQ(scene.has_homogeneous_boundary(), c.homogeneous_boundary) << c.what;
        EXPECT_EQ(scene.top_scene_flags(), c.top) << c.what;
        for (size_t j = 0; j < c.meshes.size(); ++j) EXPECT_EQ(scene.mesh_scene_flags(j), c.meshes[j]) << c.what;
    }
}

// In the robust, filtered scenes of a homogeneous boundary the skip query
// still passes over the boundary it starts on and reports any other surface.
TEST(EmbreeMedia, SkipQueryInAHomogeneousBoundaryScene) {
    EmbreeSceneManager scene;
    // Quad 0 (z = 0) bounds medium 0, quad 1 (z = 1) is a plain surface.
    make_scene(scene, {0, 2}, {0, 1, -1}, {0});
    scene.build();
    const ClosestHit on_boundary = scene.intersect_closest({0.5f, 0.5f, 0}, {0, 0, 1}, 0, 1e30f, true);
    ASSERT_TRUE(on_boundary.hit);
    EXPECT_NEAR(on_boundary.t, 1.0f, 1e-5f);
    const ClosestHit on_plain = scene.intersect_closest({0.5f, 0.5f, 1}, {0, 0, -1}, 0, 1e30f, true);
    ASSERT_TRUE(on_plain.hit);
    EXPECT_NEAR(on_plain.t, 0.0f, 1e-5f);
}

TEST(EmbreeMedia, MediumEditsReachTheFlagsAtTheNextBuildOnly) {
    EmbreeSceneManager scene;
    make_scene(scene, {0}, {0, -1, -1}, {});
    scene.build();
    ASSERT_FALSE(scene.has_homogeneous_boundary());
    scene.set_homogeneous_medium(0, 0, 290.0f, 1.0f, 0.5f);
    EXPECT_TRUE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_FALSE(scene.has_homogeneous_boundary());
    scene.build();
    EXPECT_TRUE(scene.has_homogeneous_boundary());
    EXPECT_EQ(scene.top_scene_flags(), kRobustFilter);
}

TEST(EmbreeMedia, MaterialCountIsTheCurrentOne) {
    EmbreeSceneManager scene;
    scene.add_material(0, 0, 0, 0);
    const std::vector<float> density{1.0f};
    const std::vector<int32_t> one{1};
    const std::vector<float> length{0.0f};
    const std::vector<int32_t> two_ids{0, -1};
    EXPECT_THROW(scene.set_optical_turbid_media(density, one, one, length, two_ids), std::invalid_argument);
    scene.add_material(0, 0, 0, 0);
    scene.set_optical_turbid_media(density, one, one, length, two_ids);
    EXPECT_EQ(scene.num_optical_turbid_media(), 1);
    // A material added afterwards has no entry until the media are set again.
    scene.add_material(0, 0, 0, 0);
    EXPECT_EQ(scene.material_medium_ids(), two_ids);
}

TEST(EmbreeMedia, ClearForReuseDropsTheMediaAndKeepsTheBuiltScenes) {
    EmbreeSceneManager scene;
    make_scene(scene, {0, 2}, {0, 1, -1}, {0});
    scene.build();
    scene.clear_for_reuse();
    EXPECT_EQ(scene.num_optical_turbid_media(), 0);
    EXPECT_TRUE(scene.material_medium_ids().empty());
    EXPECT_THROW(scene.optical_turbid_medium(0), std::out_of_range);
    // The Embree scenes of the last build stay as they were built.
    EXPECT_EQ(scene.top_scene_flags(), kRobustFilter);
    scene.add_material(0, 0, 0, 0);
    scene.build_reuse_geometry();
    EXPECT_EQ(scene.top_scene_flags(), kRobustFilter);
    // With the media gone nothing is a boundary any more: the skip filter
    // passes every surface through.
    const ClosestHit hit = scene.intersect_closest({0.5f, 0.5f, 0}, {0, 0, 1}, 0, 1e30f, true);
    ASSERT_TRUE(hit.hit);
    EXPECT_NEAR(hit.t, 0.0f, 1e-5f);
}

TEST(EmbreeMedia, MediaCannotChangeUnderARunningQuery) {
    EmbreeSceneManager scene;
    make_scene(scene, {0}, {0, -1, -1}, {0});
    scene.build();
    const std::vector<float> none_f;
    const std::vector<int32_t> none_i;
    const std::vector<int32_t> ids{-1, -1, -1};
    {
        const EmbreeSceneManager::QueryPin pin(scene);
        EXPECT_THROW(scene.set_optical_turbid_media(none_f, none_i, none_i, none_f, ids), std::runtime_error);
        EXPECT_THROW(scene.set_homogeneous_medium(0, 0, 290.0f, 1.0f, 0.5f), std::runtime_error);
    }
    EXPECT_EQ(scene.num_optical_turbid_media(), 2);
    scene.set_optical_turbid_media(none_f, none_i, none_i, none_f, ids);
    EXPECT_EQ(scene.num_optical_turbid_media(), 0);
}

}  // namespace
