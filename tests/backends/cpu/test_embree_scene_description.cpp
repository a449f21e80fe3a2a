/*
 * Checks the scene description that EmbreeSceneManager holds before any build: what a new scene
 * reports, and how the emitter setters change the stored record. Both tests read the values
 * straight back and never call build().
 */
#include "backends/cpu/embree_scene_manager.h"

#include <gtest/gtest.h>

namespace {

using orvik::embree::EmbreeSceneManager;

TEST(EmbreeSceneDescription, NewSceneDefaults) {
    EmbreeSceneManager scene;
    EXPECT_EQ(scene.num_bands(), 1);
    // Absent sky terms are marked by -1, because 0 is a real position in the spectral parameters.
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
    // The second call replaces the whole direction, so z falls from 1 back to 0.
    scene.set_emitter(2, {1, 0, 0}, 4);
    EXPECT_EQ(scene.emitter().direction[0], 1.0f);
    EXPECT_EQ(scene.emitter().direction[2], 0.0f);
    EXPECT_EQ(scene.emitter().spectral_offset, 4);
    for (int32_t word : scene.emitter().reserved1) EXPECT_EQ(word, 0);
}

}  // namespace
