/*
 * Follows a scene description through its life: materials, meshes, instances and media are added,
 * a build turns them into flat tables, and later edits either update those tables or make the
 * scene unbuilt. Most tests start from one shared scene of a ground quad and two placements of a
 * box, and their expected counts and offsets follow from it. The rest cover the scene builders of
 * the test support code, transform inversion, and the refusals while a query holds the scene or
 * before it is built.
 */
#include "core/scene/scene_description.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::Float3;
using orvik::SceneDescription;

// A 4 m ground (material 0) and a turbid box (material 1, medium 0) placed
// twice, the second copy shifted by (10, 0, 1).
void describe_ground_and_boxes(SceneDescription& scene) {
    // Materials are numbered in the order they are added, and the media call at the end takes one
    // entry per material, so both must exist by then.
    const int32_t ground = scene.add_material(14, 0, {}, 0, "surface.lambertian");
    const int32_t canopy = scene.add_material(14, 0, {}, 0, "surface.lambertian");
    scene.upload_spectral_params({0.2f});
    orvik::test::add_ground_quad(scene, 4.0f, ground);
    orvik::test::add_turbid_box(scene, {0, 0, 0}, {1, 2, 3}, canopy);
    // Three rows of four, with the shift in the last column: entries 3, 7 and 11 hold 10, 0 and 1.
    const orvik::Transform3x4 shifted{1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 1};
    // Mesh 0 is the ground and mesh 1 the box. The box helper has already placed its mesh once, so
    // this makes the third instance from two meshes.
    scene.add_instance_xform(1, shifted.data());
    const std::vector<float> lad{1.0f};
    const std::vector<int32_t> angles{0}, orientations{1};
    const std::vector<float> lengths{0.1f};
    // Indexed by material: -1 means the ground has no medium, 0 gives the box the first medium.
    const std::vector<int32_t> medium_of_material{-1, 0};
    scene.set_optical_turbid_media(lad, angles, orientations, lengths, medium_of_material);
}

TEST(SceneDescription, BuildMakesTheTablesKernelsRead) {
    SceneDescription scene("Test");
    describe_ground_and_boxes(scene);
    scene.build();
    const orvik::SceneTables t = scene.tables();

    EXPECT_EQ(t.material_count, 2);
    EXPECT_EQ(t.medium_count, 1);
    EXPECT_EQ(t.mesh_count, 2);
    EXPECT_EQ(t.instance_count, 3);
    // Two ground triangles plus twelve for each box. This is an assertion that stops the test,
    // since the lines below index up to primitive 25.
    ASSERT_EQ(t.primitive_count, 2 + 12 + 12);
    // Running sums with one entry more than there are instances: instance i owns the primitives
    // from entry i up to, but not including, entry i + 1.
    EXPECT_EQ(std::vector<int32_t>(t.instance_primitive_offsets, t.instance_primitive_offsets + 4),
              (std::vector<int32_t>{0, 2, 14, 26}));
    EXPECT_EQ(std::vector<int32_t>(t.material_medium_ids, t.material_medium_ids + t.material_medium_id_count),
              (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(t.media[0].material_id, 1);

    // Per-primitive areas and materials, and the shifted copy's triangles.
    EXPECT_EQ(t.primitive_areas[0], 8.0f);
    EXPECT_EQ(t.primitive_material_ids[1], 0);
    EXPECT_EQ(t.primitive_material_ids[25], 1);
    // Primitives 2 to 13 are the first box and 14 to 25 its shifted copy, in the same triangle
    // order. The triangle index restarts at zero in each instance, and a pure shift leaves areas
    // unchanged.
    for (int32_t k = 0; k < 12; ++k) {
        const orvik::WorldTriangle& first = t.triangles[2 + k];
        const orvik::WorldTriangle& moved = t.triangles[14 + k];
        EXPECT_EQ(moved.instance_index, 2);
        EXPECT_EQ(moved.triangle_index, k);
        EXPECT_EQ(moved.vertex1, (Float3{first.vertex1[0] + 10, first.vertex1[1], first.vertex1[2] + 1}));
        EXPECT_EQ(moved.area, first.area);
        EXPECT_EQ(t.primitive_areas[14 + k], first.area);
    }
    EXPECT_EQ(scene.get_primitive_areas(), std::vector<float>(t.primitive_areas, t.primitive_areas + 26));

    // The instance record: transform, inverse and first primitive.
    const orvik::InstanceRecord& moved = t.instances[2];
    // Mesh 1, material 1, and a first primitive of 2 + 12 = 14.
    EXPECT_EQ((std::vector<int32_t>{moved.mesh_id, moved.material_id, moved.first_primitive}),
              (std::vector<int32_t>{1, 1, 14}));
    // Undoing the shift by (10, 0, 1) puts -10 and -1 in the same last-column entries.
    EXPECT_EQ(moved.inverse[3], -10.0f);
    EXPECT_EQ(moved.inverse[11], -1.0f);
    // The far corner mixes objects: x is 1 + 10 and z is 3 + 1 from the shifted box, while y = 4
    // comes from the ground, as the boxes end at 2.
    EXPECT_EQ((Float3{t.bounds_max[0], t.bounds_max[1], t.bounds_max[2]}), (Float3{11, 4, 4}));
}

// The test scene builders, through the tables of a built description:
// triangle counts, total area and which way the first triangle faces.
TEST(SceneDescription, TestSceneBuildersGiveTheirTables) {
    // Areas worked by hand: the 1 by 2 by 3 box has 2 * (2 + 3 + 6) = 22, and the terrain has 3 *
    // 3 cells of two triangles over 6 * 6 = 36. Box and cavity share counts and areas, so only the
    // first normal tells outward faces from inward ones.
    struct Case {
        const char* name;
        std::function<void(SceneDescription&)> add;
        int32_t triangles;
        float area;
        Float3 first_normal;
    };
    const Case cases[] = {
        {"ground quad", [](SceneDescription& s) { orvik::test::add_ground_quad(s, 3.0f, 0); }, 2, 9.0f, {0, 0, 1}},
        {"leaf canopy",
         [](SceneDescription& s) { orvik::test::add_leaf_canopy(s, 10, 4.0f, 0); },
         10,
         0.05f,
         {0, 0, 1}},
        // The first face of a box lies at its low x side.
        {"turbid box",
         [](SceneDescription& s) { orvik::test::add_turbid_box(s, {0, 0, 0}, {1, 2, 3}, 0); },
         12,
         22.0f,
         {-1, 0, 0}},
        {"closed cavity",
         [](SceneDescription& s) { orvik::test::add_closed_cavity(s, {0, 0, 0}, {1, 2, 3}, 0); },
         12,
         22.0f,
         {1, 0, 0}},
        {"flat terrain",
         [](SceneDescription& s) { orvik::test::add_terrain(s, 3, 6.0f, 0.0f, 0); },
         18,
         36.0f,
         {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SceneDescription scene("Test");
        // The builders below are all told to use material 0, which is the index this call creates.
        scene.add_material(0, 0, 0, 0);
        c.add(scene);
        scene.build();
        const orvik::SceneTables t = scene.tables();
        ASSERT_EQ(t.primitive_count, c.triangles) << c.name;
        float area = 0.0f;
        for (int32_t i = 0; i < t.primitive_count; ++i) area += t.primitive_areas[i];
        EXPECT_NEAR(area, c.area, 1e-4f) << c.name;
        EXPECT_EQ(t.triangles[0].normal, c.first_normal) << c.name;
    }
}

TEST(SceneDescription, InvertsAffineTransforms) {
    struct Case {
        const char* name;
        orvik::Transform3x4 m;
    };
    const Case cases[] = {
        {"shift", {1, 0, 0, 2, 0, 1, 0, -3, 0, 0, 1, 4}},
        {"scale and turn", {0, -2, 0, 1, 2, 0, 0, 0, 0, 0, 2, 5}},
        {"shear", {1, 0.5f, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const orvik::Transform3x4 inverse = orvik::invert_transform(c.m);
        // Three different nonzero coordinates, so swapped axes or a lost sign in the inverse would
        // show in the round trip.
        const Float3 p{0.5f, -1.5f, 2.0f};
        const Float3 back = orvik::transform_point(inverse, orvik::transform_point(c.m, p));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], p[k], 1e-5f) << c.name;
    }
    // The third row flattens z, so no inverse exists; the result is then a transform of zeros
    // rather than an exception, and callers have to expect that.
    EXPECT_EQ(orvik::invert_transform({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), orvik::Transform3x4{}) << "singular";
}

TEST(SceneDescription, GeometryEditsUnbuildAndRefusedCallsChangeNothing) {
    // Adding a mesh or an instance leaves the scene unbuilt, whereas moving an instance or adding
    // an empty batch keeps it built. A refused call must also leave it built, so arguments have to
    // be checked before any state changes.
    struct Case {
        const char* name;
        std::function<void(SceneDescription&)> edit;
        bool throws;
        bool built_after;
    };
    const orvik::Transform3x4 lifted{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5};
    const Case cases[] = {
        {"add mesh", [](SceneDescription& s) { s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {}); },
         false, false},
        {"add instance", [](SceneDescription& s) { s.add_instance(0, 1, 0, 0, 1); }, false, false},
        {"empty instance batch", [](SceneDescription& s) { s.add_instances_xform(0, nullptr, 0); }, false, true},
        {"instance of a missing mesh", [](SceneDescription& s) { s.add_instance(7, 0, 0, 0, 1); }, true, true},
        {"mesh index past its vertices", [](SceneDescription& s) { s.add_mesh({{0, 0, 0}}, {}, {{0, 1, 2}}, 0, {}); },
         true, true},
        {"transform of a missing instance", [&](SceneDescription& s) { s.update_instance_transform(9, lifted); }, true,
         true},
        {"medium ids past the materials",
         [](SceneDescription& s) {
             // Three ids for a scene of two materials; the other lists are valid, so the id count
             // is the only cause of refusal.
             const std::vector<float> lad{1.0f}, lengths{0.1f};
             const std::vector<int32_t> angles{0}, orientations{1}, ids{0, 0, 0};
             s.set_optical_turbid_media(lad, angles, orientations, lengths, ids);
         },
         true, true},
        {"transform of an instance", [&](SceneDescription& s) { s.update_instance_transform(0, lifted); }, false, true},
    };
    for (const Case& c : cases) {
        SceneDescription scene("Test");
        describe_ground_and_boxes(scene);
        scene.build();
        const std::vector<float> areas = scene.get_primitive_areas();
        const uint32_t primitives = scene.n_primitives();
        if (c.throws) {
            // A throw alone is not enough: the primitive count, the medium map and the first
            // triangle must still be those of the built scene.
            EXPECT_ANY_THROW(c.edit(scene)) << c.name;
            EXPECT_EQ(scene.n_primitives(), primitives) << c.name;
            EXPECT_EQ(scene.material_medium_ids(), (std::vector<int32_t>{-1, 0})) << c.name;
            EXPECT_EQ(scene.tables().triangles[0].vertex0, (Float3{0, 0, 0})) << c.name;
        } else {
            c.edit(scene);
        }
        EXPECT_EQ(scene.is_built(), c.built_after) << c.name;
        // Holds after an edit that unbuilds as well, so the area list follows the description and
        // not the last build.
        EXPECT_EQ(scene.get_primitive_areas().size(), scene.n_primitives()) << c.name;
    }
}

TEST(SceneDescription, MovedInstanceReachesTheTablesAtOnceAndTheBoundsAtRefit) {
    SceneDescription scene("Test");
    describe_ground_and_boxes(scene);
    scene.build();
    const uint64_t revision = scene.geometry_build_revision();
    scene.update_instance_transform(0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5});
    EXPECT_EQ(scene.tables().triangles[0].vertex0, (Float3{0, 0, 5}));
    EXPECT_EQ(scene.tables().instances[0].inverse[11], -5.0f);
    // Still the top of the shifted box, 3 + 1 = 4, although the ground already lies at 5.
    EXPECT_EQ(scene.max_height(), 4.0f) << "bounds wait for the refit";
    scene.refit_ias();
    EXPECT_EQ(scene.max_height(), 5.0f);
    // Move and refit together raise the revision by exactly one.
    EXPECT_EQ(scene.geometry_build_revision(), revision + 1);
}

TEST(SceneDescription, PinnedSceneRefusesChangesWithTheBackendLabel) {
    SceneDescription scene("Test");
    describe_ground_and_boxes(scene);
    scene.build();
    const std::vector<std::function<void()>> changes = {
        [&] { scene.build(); },
        [&] { scene.add_instance(0, 0, 0, 0, 1); },
        [&] { scene.update_instance_transform(0, orvik::identity_transform()); },
        [&] { scene.refit_ias(); },
        [&] { scene.clear_for_reuse(); },
        [&] { scene.set_homogeneous_medium(0, 0, 300.0f, 1.0f, 0.5f); },
    };
    // The list above only stores the calls; they run after this pin exists, and it holds the scene
    // until the end of the test.
    const SceneDescription::QueryPin pin(scene);
    for (const auto& change : changes) {
        try {
            change();
            ADD_FAILURE() << "a pinned scene changed";
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix and lets the message continue.
            EXPECT_EQ(std::string(e.what()).rfind("Test: the scene is in use by a running query", 0), 0u) << e.what();
        }
    }
    // The refused clear and the refused additions left nothing behind: the scene is built and
    // still has its three instances.
    EXPECT_TRUE(scene.is_built());
    EXPECT_EQ(scene.num_instances(), 3);
}

TEST(SceneDescription, UnbuiltSceneStillListsItsPrimitivesButRefusesTracing) {
    SceneDescription scene("Test");
    describe_ground_and_boxes(scene);
    // The 2 + 12 + 12 primitives are worked out from meshes and instances, so this list needs no
    // build, unlike the tables checked below.
    EXPECT_EQ(scene.get_primitive_mat_ids().size(), 26u);
    EXPECT_EQ(scene.get_primitive_mat_ids()[0], 0);
    EXPECT_EQ(scene.tables().primitive_count, 0) << "kernel tables exist only after a build";
    try {
        scene.require_built();
        ADD_FAILURE() << "an unbuilt scene passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Test: build the scene before tracing rays");
    }
    try {
        // Reusing geometry needs an earlier build, and its message differs from the tracing one:
        // it starts with the call's name and carries the label further in.
        scene.build_reuse_geometry();
        ADD_FAILURE() << "reuse without a build passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "build_reuse_geometry: no Test scenes for the current geometry. Call build() first.");
    }
}

}  // namespace
