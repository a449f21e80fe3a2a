#include "core/scene/materials.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace orvik;

// A failing compile must leave the committed tables and the materials'
// closure indices of the last successful compile, so that nothing runs on
// half-made tables.
TEST(SceneMaterials, FailedCompileKeepsTheCommittedTables) {
    SceneMaterials scene;
    scene.table().add(kMaterialDiffuseTransmitter, 0, 0, kNoSurfaceModelId);
    TextureInput t;
    t.width = t.height = t.channels = 1;
    t.values = {0.5f};
    scene.textures().add_texture(t);
    scene.textures().bind_material_texture(0, 1, 0, 1, 0.0f);
    scene.commit(scene.compile(2, false));
    const std::vector<PropertyField> committed = scene.property_fields();
    ASSERT_EQ(committed.size(), 4u);  // three material fields and the texture
    ASSERT_EQ(scene.table().materials()[0].closure_index, 0);
    ASSERT_EQ(scene.table().materials()[0].parameter_slot_count, 3);

    // A second material and a binding that fails at compile time.
    scene.table().add(kMaterialRpv, 0, 0, kNoSurfaceModelId);
    scene.textures().bind_material_texture(5, 1, 0, 0, 0.0f);
    EXPECT_THROW(scene.compile(2, false), std::invalid_argument);
    EXPECT_EQ(scene.property_fields().size(), committed.size());
    EXPECT_EQ(scene.surface_closures().size(), 1u);
    EXPECT_EQ(scene.thermal_closures().size(), 1u);
    EXPECT_EQ(scene.table().materials()[1].closure_index, -1);
    EXPECT_EQ(scene.table().materials()[1].parameter_slot_count, 0);
}

TEST(SceneMaterials, ClearEmptiesEverything) {
    SceneMaterials scene;
    scene.table().add(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    scene.spectral_parameters().upload({0.5f});
    scene.commit(scene.compile(1, false));
    scene.clear();
    EXPECT_EQ(scene.table().size(), 0u);
    EXPECT_EQ(scene.spectral_parameters().size(), 0u);
    EXPECT_TRUE(scene.property_fields().empty());
    EXPECT_TRUE(scene.surface_closures().empty());
}

}  // namespace
