// The material compile as EmbreeSceneManager runs it in build() and
// build_reuse_geometry().
#include "backends/cpu/scene/embree_scene_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace orvik;
using orvik::embree::EmbreeSceneManager;

// A unit quad of material 0: a scene needs a mesh to build.
void add_quad(EmbreeSceneManager& scene) {
    // Both triangles wind counter-clockwise seen from above, so their normals point to +z. The
    // empty braces leave out vertex normals and texture coordinates, and no instance is added
    // here.
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
}

TEST(EmbreeMaterialCompile, BuildCompilesWithTheSceneBandCount) {
    EmbreeSceneManager scene;
    // The band count has to differ from a new scene's default of 1 for the offset check below to
    // mean something: the second field starts at 6 + 3 = 9, where one band would give 7.
    scene.set_num_bands(3);
    scene.add_material(kMaterialDiffuseTransmitter, 6, 0, kNoSurfaceModelId);
    scene.add_material(kMaterialRegisteredSurface, 0, 1, kSurfaceWaterId);
    add_quad(scene);
    scene.build();
    const SceneMaterials& m = scene.materials();
    // These size checks must stop the test on failure, because the lines below read element 1 of
    // both arrays. The transmitter contributes 3 field rows and the water surface 5.
    ASSERT_EQ(m.surface_closures().size(), 2u);
    ASSERT_EQ(m.property_fields().size(), 3u + 5u);
    EXPECT_EQ(m.property_fields()[1].offset, 9);
    EXPECT_EQ(m.property_fields()[1].count, 3u);
    EXPECT_EQ(m.surface_closures()[1].slots[surface_slot::kKind], kClosureWater);
    EXPECT_EQ(m.surface_closures()[1].slots[surface_slot::kEnergyPolicy], 1);
    EXPECT_EQ(m.table().materials()[1].closure_index, 1);
    EXPECT_EQ(m.table().materials()[1].parameter_slot_count, 5);
}

TEST(EmbreeMaterialCompile, RefusedCompileKeepsTablesAndLeavesTheSceneUnbuilt) {
    EmbreeSceneManager scene;
    scene.add_material(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    add_quad(scene);
    scene.build();
    ASSERT_TRUE(scene.is_built());
    // Row count of the last good compile, the baseline for both the refused build and the later
    // successful one.
    const std::size_t fields = scene.materials().property_fields().size();

    TextureInput t;
    t.width = t.height = t.channels = 1;
    t.values = {0.5f};
    scene.add_texture2d(t);
    scene.bind_material_texture(0, quantity::kRadiationFieldExtra, 0, kTextureFallbackComponentDefault, 0.0f);
    EXPECT_TRUE(scene.is_built()) << "binding leaves the built flag";
    // The compile rejects this quantity on a Lambertian material when the fallback is the
    // component default. The throw clears the built flag set by the first build, but the revision
    // stays at 1 and the earlier field rows survive.
    EXPECT_THROW(scene.build(), std::invalid_argument);
    EXPECT_FALSE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    EXPECT_EQ(scene.materials().property_fields().size(), fields);

    // Binding the same material and quantity again replaces the refused binding, so the next build
    // succeeds without clearing the scene.
    scene.bind_material_texture(0, quantity::kRadiationFieldExtra, 0, kTextureFallbackExplicit, 0.25f);
    scene.build();
    // With n rows before, the new ones are n and n + 1, and the closure slot holds n + 1, the last
    // row of the table.
    EXPECT_EQ(scene.materials().property_fields().size(), fields + 2);
    EXPECT_EQ(scene.materials().surface_closures()[0].slots[surface_slot::kRadiationFieldExtra],
              static_cast<std::int32_t>(fields + 1));
}

TEST(EmbreeMaterialCompile, ClearForReuseDropsTheMaterialSide) {
    EmbreeSceneManager scene;
    scene.add_material(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    scene.upload_spectral_params({0.5f});
    add_quad(scene);
    scene.build();
    // No build follows, so the checks see what the clear itself leaves: the compiled tables are
    // emptied at once, not at the next compile.
    scene.clear_for_reuse();
    EXPECT_EQ(scene.materials().table().size(), 0u);
    EXPECT_EQ(scene.materials().spectral_parameters().size(), 0u);
    EXPECT_EQ(scene.materials().textures().size(), 0u);
    EXPECT_TRUE(scene.materials().property_fields().empty());
    EXPECT_TRUE(scene.materials().surface_closures().empty());
}

}  // namespace

namespace {

using namespace orvik;
using orvik::embree::EmbreeSceneManager;

// Published temperatures reach the compiled field table behind the material
// rows at build, and a later publication rewrites only those rows.
TEST(EmbreeMaterialCompile, ProcessStateFieldRowsFollowTheMaterialRows) {
    EmbreeSceneManager scene;
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_material(kMaterialLambertian, 0, 0, kNoSurfaceModelId);
    scene.build();
    const std::size_t material_rows = scene.materials().property_fields().size();
    // A row of -1 means that no such field has been published.
    EXPECT_EQ(scene.primitive_inputs().process_field_rows()[0], -1);

    // One temperature per global primitive: the quad's two triangles times its single instance
    // make 2.
    scene.primitive_inputs().set_primitive_temperatures({300.0f, 301.0f}, scene.n_primitives());
    scene.upload_process_field_descriptors();
    // Rows count from 0, so the first process row has the index material_rows, just past the last
    // material row.
    ASSERT_EQ(scene.primitive_inputs().process_field_rows()[0], static_cast<std::int32_t>(material_rows));
    const std::size_t with_temperature = scene.materials().property_fields().size();
    EXPECT_GT(with_temperature, material_rows);

    scene.build();
    // An unchanged size shows that a rebuild replaces the process rows; appending them again would
    // grow the table on every build.
    EXPECT_EQ(scene.materials().property_fields().size(), with_temperature);
    EXPECT_EQ(scene.primitive_inputs().process_descriptor_base(), material_rows);
}

}  // namespace

namespace {

// A reused scene must not keep the previous compiler's field-program record.
TEST(EmbreeClearForReuse, DropsTheFieldProgramRequirements) {
    orvik::embree::EmbreeSceneManager scene;
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
    // Confirms that the record exists first, otherwise the check after the clear would pass on a
    // scene that never held one.
    ASSERT_TRUE(scene.field_program_state().has_requirements());
    scene.clear_for_reuse();
    EXPECT_FALSE(scene.field_program_state().has_requirements());
    // Asking for requirements when none are held throws; callers do not get an empty record back.
    EXPECT_THROW(scene.compiler_field_requirements(), std::runtime_error);
}

}  // namespace
