// The material compile as EmbreeSceneManager runs it in build() and
// build_reuse_geometry().
#include "backends/cpu/embree_scene_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace orvik;
using orvik::embree::EmbreeSceneManager;

// Material 0 compiles to three property fields and the water model to five, stored one after the
// other in the order the materials were added, so index 1 below still belongs to material 0.
TEST(EmbreeMaterialCompile, BuildCompilesWithTheSceneBandCount) {
    EmbreeSceneManager scene;
    scene.set_num_bands(3);
    scene.add_material(kMaterialDiffuseTransmitter, 6, 0, kNoSurfaceModelId);
    scene.add_material(kMaterialRegisteredSurface, 0, 1, kSurfaceWaterId);
    scene.build();  // an empty scene builds
    const SceneMaterials& m = scene.materials();
    ASSERT_EQ(m.surface_closures().size(), 2u);
    ASSERT_EQ(m.property_fields().size(), 3u + 5u);
    // The first field takes the three bands from offset 6, so the second starts at 6 + 3 = 9.
    EXPECT_EQ(m.property_fields()[1].offset, 9);
    EXPECT_EQ(m.property_fields()[1].count, 3u);
    EXPECT_EQ(m.surface_closures()[1].slots[surface_slot::kKind], kClosureWater);
    // The energy policy 1 is the third argument of the water material's add_material call.
    EXPECT_EQ(m.surface_closures()[1].slots[surface_slot::kEnergyPolicy], 1);
    EXPECT_EQ(m.table().materials()[1].closure_index, 1);
    EXPECT_EQ(m.table().materials()[1].parameter_slot_count, 5);
}

// A compile that throws must leave the tables of the last good build in place, yet the scene may
// no longer count as built, because its inputs have moved on.
TEST(EmbreeMaterialCompile, RefusedCompileKeepsTablesAndLeavesTheSceneUnbuilt) {
    EmbreeSceneManager scene;
    scene.add_material(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    scene.build();
    ASSERT_TRUE(scene.is_built());
    const std::size_t fields = scene.materials().property_fields().size();

    TextureInput t;
    t.width = t.height = t.channels = 1;
    t.values = {0.5f};
    scene.add_texture2d(t);
    scene.bind_material_texture(0, quantity::kRadiationFieldExtra, 0, kTextureFallbackComponentDefault, 0.0f);
    EXPECT_TRUE(scene.is_built()) << "binding leaves the built flag";
    // The component-default fallback is refused for this quantity; the explicit fallback with its
    // own value, bound further down, compiles.
    EXPECT_THROW(scene.build(), std::invalid_argument);
    EXPECT_FALSE(scene.is_built());
    // Only the first build counts; the refused one does not advance the revision.
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_EQ(scene.materials().property_fields().size(), fields);

    // Binding the same material and quantity again replaces the refused binding, so the next build
    // succeeds without clearing the scene.
    scene.bind_material_texture(0, quantity::kRadiationFieldExtra, 0, kTextureFallbackExplicit, 0.25f);
    scene.build();
    // The bound texture adds two fields, at indices fields and fields + 1, and the closure slot
    // points at the second.
    EXPECT_EQ(scene.materials().property_fields().size(), fields + 2);
    EXPECT_EQ(scene.materials().surface_closures()[0].slots[surface_slot::kRadiationFieldExtra],
              static_cast<std::int32_t>(fields + 1));
}

TEST(EmbreeMaterialCompile, ClearForReuseDropsTheMaterialSide) {
    EmbreeSceneManager scene;
    scene.add_material(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    scene.upload_spectral_params({0.5f});
    scene.build();
    scene.clear_for_reuse();
    EXPECT_EQ(scene.materials().table().size(), 0u);
    EXPECT_EQ(scene.materials().spectral_parameters().size(), 0u);
    EXPECT_EQ(scene.materials().textures().size(), 0u);
    EXPECT_TRUE(scene.materials().property_fields().empty());
    EXPECT_TRUE(scene.materials().surface_closures().empty());
}

}  // namespace
