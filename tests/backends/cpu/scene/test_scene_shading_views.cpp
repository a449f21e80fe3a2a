// The shading views of a built EmbreeSceneManager: material evaluation and
// photon emission read the scene's own tables and settings.
#include "backends/cpu/scene/embree_scene_manager.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/field_surface.h"
#include "core/device/planck.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvik {
namespace {

using embree::EmbreeSceneManager;

// A 10 x 10 ground quad at z = 0 with material 0.
void add_ground(EmbreeSceneManager& scene) { test::add_ground_quad(scene, 10.0f, 0); }

TEST(SceneShadingViews, MaterialEvaluationReadsTheCompiledScene) {
    EmbreeSceneManager scene;
    scene.set_num_bands(2);
    const float none[1] = {0.0f};
    scene.add_material(14, 0, std::span<const float>(none, 0), 1, "surface.diffuse_transmitter");
    scene.upload_spectral_params({0.6f, 0.2f, 0.6f, 0.2f, 0.6f, 0.3f});
    add_ground(scene);
    scene.build();
    const MaterialTablesView view = embree::material_tables_view(scene.tables());
    EXPECT_EQ(view.band_count, 2);
    const SceneMaterial& m = scene.materials().table().materials()[0];
    ShadingContext ctx;
    ctx.back_face = 1;
    const ClosureEvaluation band0 = evaluate_surface_closure(view, m, ctx);
    ASSERT_TRUE(band0.valid);
    EXPECT_FLOAT_EQ(band0.side_reflectance, 0.5f);  // 0.6 each, rescaled by policy 1
    ctx.band = 1;
    const ClosureEvaluation band1 = evaluate_surface_closure(view, m, ctx);
    ASSERT_TRUE(band1.valid);
    EXPECT_FLOAT_EQ(band1.transmittance, 0.3f);
    EXPECT_FLOAT_EQ(field_surface_albedo(view, m, 1, 0, ShadingContext{}), 0.5f);
}

// A black body at 300 K seen at 10 um: set_thermal_mode makes the build
// compile thermal closures, whose temperature and emissivity give Planck's
// radiance 0.0099240 W m-2 sr-1 nm-1.
TEST(SceneShadingViews, ThermalModeCompilesThermalClosures) {
    EmbreeSceneManager scene;
    const float scalars[3] = {0.0f, 0.0f, 300.0f};
    scene.add_material(0, 0, std::span<const float>(scalars, 3), 0, "");
    scene.upload_spectral_params({1.0f});
    scene.primitive_inputs().set_thermal_mode(true, {10000.0f});
    add_ground(scene);
    scene.build();
    const MaterialTablesView view = embree::material_tables_view(scene.tables());
    ShadingContext ctx;
    ctx.band_wavelength_nm = view.band_wavelength(0);
    const ThermalEvaluation t = evaluate_thermal_material(view, scene.materials().table().materials()[0], ctx);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.temperature[0], 300.0f);
    EXPECT_EQ(t.emissivity, 1.0f);
    EXPECT_NEAR(t.emissivity * planck_radiance(ctx.band_wavelength_nm, t.temperature[0]), 0.0099240f, 1e-6f);
}

TEST(SceneShadingViews, EmissionUsesTheSceneBoxAndSky) {
    EmbreeSceneManager scene;
    scene.upload_spectral_params({3.0f, 0.5f});
    scene.set_emitter(0, {0.0f, 0.0f, 1.0f}, 0);
    scene.set_sky(1);
    add_ground(scene);
    scene.build();
    const EmissionSceneView view = embree::emission_scene_view(scene.tables());
    EXPECT_EQ(view.bounds_max.x, 10.0f);
    EXPECT_FALSE(view.repetitive());
    double spectrum[1];
    Pcg32 rng;
    PhotonStart sun;
    sun.spectrum = spectrum;
    ASSERT_TRUE(emit_photon(view, 0, 0.0f, 0.0f, 1.0, 1.0f, 1, rng, sun));
    // A zenith sun enters through the top face only: area ratio 1.
    EXPECT_NEAR(spectrum[0], 3.0, 1e-6);
    EXPECT_NEAR(sun.origin.z, 0.1f, 1e-6f);
    EXPECT_GE(sun.origin.x, 0.0f);
    EXPECT_LE(sun.origin.x, 10.0f);
    PhotonStart sky;
    sky.spectrum = spectrum;
    ASSERT_TRUE(emit_photon(view, 1, 0.0f, 0.0f, 1.0, 0.0f, 1, rng, sky));
    // A flat box has no side faces either: pi L.
    EXPECT_NEAR(spectrum[0], 0.5 * kPiF, 1e-6);
}

TEST(SceneShadingViews, FluorescenceOfTheScenePrimitives) {
    EmbreeSceneManager scene;
    add_ground(scene);
    scene.build();
    FluorescenceInputsView none = embree::fluorescence_inputs_view(scene.tables());
    EXPECT_EQ(none.source_index, -1);
    ShadingContext ctx;
    ctx.global_primitive_id = 1;
    EXPECT_FALSE(primitive_fluorescence(embree::material_tables_view(scene.tables()), none, ctx).valid);
    // One SIF band over the two triangles: normal faces 1, 2; reverse 3, 4.
    scene.primitive_inputs().set_primitive_sif_spectra_sided({1.0f, 2.0f}, {3.0f, 4.0f}, 1, scene.n_primitives());
    const FluorescenceInputsView in = embree::fluorescence_inputs_view(scene.tables());
    ctx.back_face = 1;
    const FluorescenceSample f = primitive_fluorescence(embree::material_tables_view(scene.tables()), in, ctx);
    ASSERT_TRUE(f.valid);
    EXPECT_EQ(f.value, 4.0f);
    EXPECT_EQ(f.source, 0);
}

}  // namespace
}  // namespace orvik
