/*
 * Checks the scene state that is set and read back without tracing a ray: bands, sky, emitter,
 * sensor, tile and measurement plane. Each test makes its own scene, so no state passes between
 * them. The first two work on a scene that is never built, since setters and getters need no
 * build. The last one builds, fills in the description and then clears, to separate what
 * clear_for_reuse resets from what it keeps.
 */
#include "backends/cpu/scene/embree_scene_manager.h"

#include <gtest/gtest.h>

namespace {

using orvik::embree::EmbreeSceneManager;

// The sky offsets start at -1 but the emitter offset at 0, so an emitter offset of 0 does not tell
// whether an emitter was set.
TEST(EmbreeSceneDescription, NewSceneDefaults) {
    EmbreeSceneManager scene;
    EXPECT_EQ(scene.num_bands(), 1);
    EXPECT_EQ(scene.sky().isotropic_offset, -1);
    EXPECT_EQ(scene.sky().directional_offset, -1);
    EXPECT_EQ(scene.sky().hosek_wilkie_offset, -1);
    EXPECT_EQ(scene.sky().hw_sun_direction, (std::array<float, 3>{0, 0, 1}));
    EXPECT_FALSE(scene.terrain_following());
    EXPECT_EQ(scene.measurement_plane_height(), 0.0f);
    EXPECT_EQ(scene.emitter().type, 0);
    EXPECT_EQ(scene.emitter().spectral_offset, 0);
}

TEST(EmbreeSceneDescription, EmitterKeepsTheLastDirectionAndNothingElseMoves) {
    EmbreeSceneManager scene;
    // Before any set_emitter only the direction of the all-zero emitter changes.
    scene.update_emitter_direction({0, 0.6f, 0.8f});
    EXPECT_EQ(scene.emitter().type, 0);
    EXPECT_EQ(scene.emitter().direction[1], 0.6f);
    scene.set_emitter(2, {0, 0, 1}, 4);
    // The second call replaces the whole direction: z goes from 1 back to 0 rather than being
    // blended with the old value.
    scene.set_emitter(2, {1, 0, 0}, 4);
    EXPECT_EQ(scene.emitter().direction[0], 1.0f);
    EXPECT_EQ(scene.emitter().direction[2], 0.0f);
    EXPECT_EQ(scene.emitter().spectral_offset, 4);
    for (int32_t word : scene.emitter().reserved1) EXPECT_EQ(word, 0);
}

}  // namespace

namespace {

TEST(EmbreeSceneDescription, ClearForReuseDropsIlluminationAndKeepsObserverAndGeometry) {
    orvik::embree::EmbreeSceneManager scene;
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.build();
    scene.set_num_bands(4);
    scene.set_emitter(1, {0, 0.6f, 0.8f}, 8);
    scene.set_hw_sky(3, 0, 0.6f, 0.8f);
    // Row-major matrix with the translation in the last column, so the camera height 5 sits at
    // index 2 * 4 + 3 = 11, the element checked after the clear.
    float cam[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1};
    scene.set_sensor(orvik::make_sensor_description(1, 8, 8, 0, 0, cam, 16, 45, 0));
    scene.set_terrain_following(true);
    scene.set_repetitive(2, 10, 10);
    scene.set_measurement_plane(1.5f);

    scene.clear_for_reuse();
    // The clear leaves 0 bands, not the 1 of a new scene.
    EXPECT_EQ(scene.num_bands(), 0);
    EXPECT_EQ(scene.emitter().type, 0);
    EXPECT_EQ(scene.emitter().direction[2], 0.0f);
    EXPECT_EQ(scene.emitter().spectral_offset, 0);
    EXPECT_EQ(scene.sky().hosek_wilkie_offset, -1);
    EXPECT_EQ(scene.sky().hw_sun_direction, (std::array<float, 3>{0, 0, 1}));
    EXPECT_EQ(scene.sensor().width, 8);
    EXPECT_EQ(scene.sensor().cam_xform[11], 5.0f);
    EXPECT_TRUE(scene.terrain_following());
    EXPECT_EQ(scene.repetition().num_repetitions, 2);
    EXPECT_EQ(scene.measurement_plane_height(), 1.5f);
    // The scene counts as unbuilt, yet its instance and build revision remain.
    EXPECT_FALSE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_EQ(scene.num_instances(), 1);
}

}  // namespace
