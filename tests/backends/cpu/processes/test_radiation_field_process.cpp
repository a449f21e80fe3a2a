// The radiation-field process called directly: results that do not depend on
// the worker count, and a run without samples.
#include "backends/cpu/transport/embree_modes.h"
#include "tests/backends/cpu/scene/embree_box_scene.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::MultibandEnergyBalanceResult;
using orvik::embree::EmbreeSceneManager;

using orvik::test::add_quad;

// A 1 m quad at z = 1 over a 4 m ground quad, built-in material, with the
// compiler record such a scene derives: multiple scattering between the two
// quads and partial shadows make every sample's stream matter.
void build_scene(EmbreeSceneManager& scene) {
    add_quad(scene, 1.0f, 0.5f);
    add_quad(scene, 0.0f, 2.0f);
    scene.add_material(0, 0, 0, orvik::kNoSurfaceModelId);
    scene.build();
    scene.field_program_state().set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
}

MultibandEnergyBalanceResult run_radiation_field(const EmbreeSceneManager& scene, int32_t n_samples,
                                                 int32_t num_threads) {
    const float sun[2] = {1000.0f, 500.0f};
    const float sky[2] = {40.0f, 20.0f};
    // Two bands over four primitives, band-major.
    const std::vector<float> albedos{0.3f, 0.3f, 0.2f, 0.2f, 0.6f, 0.6f, 0.4f, 0.4f};
    orvik::RadiationFieldRequest request;
    request.n_bands = 2;
    request.n_samples = n_samples;
    request.sun_irradiance.values = sun;
    request.sky_diffuse_radiance.values = sky;
    request.sun_dir[0] = 0.4f;
    request.sun_dir[1] = 0.1f;
    request.sun_dir[2] = 1.0f;
    request.sw_albedos.values = albedos.data();
    request.num_threads = num_threads;
    return orvik::embree::run_radiation_field_process(scene, request);
}

}  // namespace

TEST(RadiationFieldProcess, ResultsDoNotDependOnTheWorkerCount) {
    EmbreeSceneManager scene;
    build_scene(scene);
    const MultibandEnergyBalanceResult one = run_radiation_field(scene, 32, 1);
    EXPECT_EQ(one.execution.executor, "embree.cpu.radiation_field_process");
    EXPECT_EQ(one.top.size(), 8u);
    for (int32_t threads : {2, 3, 8}) {
        const MultibandEnergyBalanceResult many = run_radiation_field(scene, 32, threads);
        EXPECT_EQ(many.top, one.top) << threads;
        EXPECT_EQ(many.bottom, one.bottom) << threads;
        EXPECT_EQ(many.direct_top, one.direct_top) << threads;
        EXPECT_EQ(many.sunlit_fraction, one.sunlit_fraction) << threads;
    }
    // The quad's bottom face receives light only scattered by the ground.
    EXPECT_GT(one.bottom[0], 0.0f);
}

// No sample point gave zeros that read as a dark scene: refused, as the
// other modules refuse it.
TEST(RadiationFieldProcess, NoSamplesAreRefused) {
    EmbreeSceneManager scene;
    build_scene(scene);
    try {
        run_radiation_field(scene, 0, 0);
        FAIL() << "a run of no samples was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "n_samples must be positive");
    }
}
