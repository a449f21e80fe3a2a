// The backward tracer through optical turbid media, below the Python
// surface: thread-count independence, the hero band of homogeneous
// scattering, the crossing limit of a path, and the camera inside a medium.
#include "tests/backends/cpu/transport/backward_runs.h"
#include "backends/cpu/transport/embree_modes.h"

#include "core/scene/settings.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace orvik::embree::test_support;

using orvik::Float3;
using orvik::Int3;
using orvik::OpticalBackwardResult;
using orvik::OpticalOutputSelection;
using orvik::embree::EmbreeSceneManager;
using orvik::embree::run_optical_backward;

constexpr int32_t kLambertian = 14;

void look_down(EmbreeSceneManager& scene, float z, int32_t size = 6) {
    const float cam[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, z, 0, 0, 0, 1};
    scene.set_sensor(orvik::make_sensor_description(0, size, size, 8.0f, 8.0f, cam, 16, 0.0f, 0));
}

// A camera at height z looking straight up: the sky lies above the horizon.
void look_up(EmbreeSceneManager& scene, float z, int32_t size = 6) {
    const float cam[16] = {1, 0, 0, 5, 0, -1, 0, 5, 0, 0, -1, z, 0, 0, 0, 1};
    scene.set_sensor(orvik::make_sensor_description(0, size, size, 8.0f, 8.0f, cam, 16, 0.0f, 0));
}

// Scenes whose only materials bound homogeneous media have no Property
// model: the native record then carries the "no model" bit 0x8.
constexpr uint64_t kNoModel = 8;

void set_requirements(EmbreeSceneManager& scene, uint64_t models = 1) {
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, models, 3, false, 1,
                                                 std::string(64, 'a'));
}

// A reflective vegetation box over a Lambertian ground, beside a scattering
// homogeneous box, under a sun and a uniform sky: every kind of event.
void build_mixed_scene(EmbreeSceneManager& scene) {
    scene.set_num_bands(2);
    // Leaf reflectance, soil reflectance, sun, sky, homogeneous block
    // (absorption, scattering, g, source per band).
    scene.upload_spectral_params(
        {0.4f, 0.5f, 0.2f, 0.2f, 800.0f, 400.0f, 10.0f, 5.0f, 0.05f, 0.1f, 0.3f, 0.2f, 0.5f, -0.3f, 0.0f, 0.0f});
    const int32_t leaf = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    const int32_t soil = scene.add_material(kLambertian, 2, {}, 0, "surface.lambertian");
    const int32_t haze = scene.add_material(kLambertian, 2, {}, 0, "surface.lambertian");
    scene.add_instance(static_cast<int32_t>(scene.add_mesh({{-5, -5, 0}, {15, -5, 0}, {15, 15, 0}, {-5, 15, 0}}, {},
                                                           {{0, 1, 2}, {0, 2, 3}}, soil, {})),
                       0, 0, 0, 1);
    orvik::test::add_turbid_box(scene, {1, 1, 0.5f}, {5, 9, 2.5f}, leaf);
    orvik::test::add_turbid_box(scene, {6, 1, 0.5f}, {9, 9, 3.0f}, haze);
    const float lad[2] = {1.5f, 0.0f};
    const int32_t types[2] = {0, 0};
    const int32_t orientations[2] = {1, 1};
    const float lengths[2] = {0.1f, 0.0f};
    const int32_t medium_of_material[3] = {0, -1, 1};
    scene.set_optical_turbid_media(lad, types, orientations, lengths, medium_of_material);
    scene.set_homogeneous_medium(1, 8, 300.0f, 0.4f, 0.3f);
    scene.set_emitter(0, {0.5f, 0.0f, 0.8660254f}, 4);
    scene.set_sky(6);
    look_down(scene, 6.0f, 10);
    set_requirements(scene);
    scene.build();
}

TEST(BackwardTurbid, ThreadCountDoesNotChangeAnyOutput) {
    EmbreeSceneManager scene;
    build_mixed_scene(scene);
    const OpticalBackwardResult r = expect_thread_count_independent(scene, 4, 8, {1, 3, 8});
    EXPECT_EQ(r.native_error_flags, 0u);
    EXPECT_EQ(r.execution.field_program_key, "embree:optical_surface:turbid:constant:2500:v1");
    // Every component but emission (no source in the haze) shows up.
    const size_t plane = r.radiance.size();
    for (int component = 0; component < 3; ++component) {
        double sum = 0.0;
        for (size_t i = 0; i < plane; ++i) sum += r.event_aov[component * plane + i];
        EXPECT_GT(sum, 0.0) << "component " << component;
    }
}

TEST(BackwardTurbid, HomogeneousScatteringCarriesOneHeroBand) {
    // A conservatively scattering box (albedo 1) lit by the sun and seen from
    // above, with nothing else: each sample's light is in one band only.
    EmbreeSceneManager scene;
    scene.set_num_bands(3);
    scene.upload_spectral_params({100, 100, 100, 0, 0, 0, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0, 0, 0});
    const int32_t boundary = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    orvik::test::add_turbid_box(scene, {0, 0, 0}, {10, 10, 2}, boundary);
    const float lad[1] = {0.0f};
    const int32_t zero[1] = {0};
    const int32_t one[1] = {1};
    const int32_t ids[1] = {0};
    scene.set_optical_turbid_media(lad, zero, one, lad, ids);
    scene.set_homogeneous_medium(0, 3, 300.0f, 1.0f, 1.0f);
    scene.set_emitter(0, {0.0f, 0.6f, 0.8f}, 0);
    look_down(scene, 5.0f);
    set_requirements(scene, kNoModel);
    scene.build();
    OpticalBackwardResult r;
    run_optical_backward(r, scene, 1, 16, 100, 2, {}, {});
    ASSERT_EQ(r.native_error_flags, 0u);
    int lit = 0;
    for (size_t p = 0; p < r.radiance.size() / 3; ++p) {
        int bands_lit = 0;
        for (size_t b = 0; b < 3; ++b) bands_lit += r.radiance[3 * p + b] > 0.0f ? 1 : 0;
        EXPECT_LE(bands_lit, 1) << "pixel " << p;
        lit += bands_lit;
    }
    EXPECT_GT(lit, 0);
}

// A stack of thin transparent boxes of one medium kind over nothing, under
// a uniform sky of 1: a ray from below crosses two boundaries per box.
void build_stack(EmbreeSceneManager& scene, bool homogeneous, int boxes) {
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.0f, 0.0f, 0.0f, 0.0f, 1.0f});
    const int32_t boundary = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    for (int k = 0; k < boxes; ++k) {
        const float z = 0.1f * static_cast<float>(k);
        orvik::test::add_turbid_box(scene, {0, 0, z}, {10, 10, z + 0.05f}, boundary);
    }
    const float lad[1] = {0.0f};
    const int32_t zero[1] = {0};
    const int32_t one[1] = {1};
    const int32_t ids[1] = {0};
    scene.set_optical_turbid_media(lad, zero, one, lad, ids);
    if (homogeneous) scene.set_homogeneous_medium(0, 0, 300.0f, 0.0f, 0.0f);
    scene.set_emitter(0, {0.0f, 0.6f, 0.8f}, 0);
    scene.set_sky(4);
    look_up(scene, -1.0f, 2);
    set_requirements(scene, homogeneous ? kNoModel : 1);
    scene.build();
}

// Also: a camera ray through more than eight separate vegetation regions
// goes on (its view-region table forgets the regions it has left) rather
// than ending black at the ninth.
TEST(BackwardTurbid, CrossingLimitFailsAtHomogeneousAndVegetationBoundaries) {
    struct Case {
        bool homogeneous;
        int boxes;  // 64 boxes: 128 crossings, the most a path may make
        uint32_t flags;
        float radiance;  // the sky, or 0 when the path fails in the stack
    };
    for (const Case c :
         {Case{true, 64, 0, 1.0f}, Case{true, 65, 4, 0.0f}, Case{false, 64, 0, 1.0f}, Case{false, 65, 4, 0.0f}}) {
        EmbreeSceneManager scene;
        build_stack(scene, c.homogeneous, c.boxes);
        OpticalBackwardResult r;
        run_optical_backward(r, scene, 2, 4, 5, 1, {}, {});
        EXPECT_EQ(r.native_error_flags, c.flags) << c.homogeneous << " " << c.boxes;
        for (const float v : r.radiance) EXPECT_EQ(v, c.radiance) << c.homogeneous << " " << c.boxes;
    }
}

TEST(BackwardTurbid, CameraInsideAVegetationRegion) {
    // Black leaves of density 5 around the camera, nothing else, sky 1: from
    // inside, leaves are met at once (gap fraction exp(-5 x 0.5 x 1) over the
    // 1 m from the camera up to the top, 8 %), not only after a boundary.
    EmbreeSceneManager scene;
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.0f, 0.0f, 1.0f});
    const int32_t leaf = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    orvik::test::add_turbid_box(scene, {0, 0, 0}, {10, 10, 2}, leaf);
    const float lad[1] = {5.0f};
    const float size[1] = {0.1f};
    const int32_t zero[1] = {0};
    const int32_t one[1] = {1};
    const int32_t ids[1] = {0};
    scene.set_optical_turbid_media(lad, zero, one, size, ids);
    scene.set_emitter(0, {0.0f, 0.6f, 0.8f}, 1);
    scene.set_sky(2);
    look_up(scene, 1.0f, 16);
    set_requirements(scene);
    scene.build();
    OpticalBackwardResult r;
    run_optical_backward(r, scene, 16, 4, 5, 0, {}, {});
    double mean = 0.0;
    for (const float v : r.radiance) mean += v;
    mean /= static_cast<double>(r.radiance.size());
    // 4096 Bernoulli samples of p = 0.082: standard deviation 0.0043; 0.015
    // is three and a half of them. Counting from the bottom boundary (2 m)
    // would give 0.7 %.
    EXPECT_NEAR(mean, std::exp(-2.5), 0.015);
}

}  // namespace

namespace {

TEST(BackwardTurbid, ATileWallBeforeAFartherSurfaceWrapsFirst) {
    // A 10 x 10 tile repeated once: a black ground over the tile, and a white
    // quad lying beyond the wall x = 10 at z = 2. The camera ray from
    // (9.5, 5, 3) along (0.6, 0, -0.8) meets the wall (t 0.83) before the
    // quad (t 1.25): it wraps, as the sun legs and the photons do, and ends
    // on the black ground at x 1.75 instead of shading the quad beyond the
    // wall. A clear vegetation box away from the rays makes it a turbid scene.
    EmbreeSceneManager scene;
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.0f, 1.0f, 1.0f});  // black, white, sun
    const int32_t black = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    const int32_t white = scene.add_material(kLambertian, 1, {}, 0, "surface.lambertian");
    const int32_t leaf = scene.add_material(kLambertian, 0, {}, 0, "surface.lambertian");
    const auto quad = [&](float x0, float x1, float z, int32_t material) {
        scene.add_instance(static_cast<int32_t>(scene.add_mesh({{x0, 0, z}, {x1, 0, z}, {x1, 10, z}, {x0, 10, z}}, {},
                                                               {{0, 1, 2}, {0, 2, 3}}, material, {})),
                           0, 0, 0, 1);
    };
    quad(0.0f, 10.0f, 0.0f, black);
    quad(10.2f, 14.0f, 2.0f, white);
    orvik::test::add_turbid_box(scene, {1, 8, 5}, {2, 9, 6}, leaf);
    const float lad[1] = {0.001f};
    const float size[1] = {0.1f};
    const int32_t zero[1] = {0};
    const int32_t one[1] = {1};
    const int32_t ids[3] = {-1, -1, 0};
    scene.set_optical_turbid_media(lad, zero, one, size, ids);
    scene.set_emitter(0, {0.0f, 0.0f, 1.0f}, 2);
    scene.set_repetitive(1, 10.0f, 10.0f);
    // Camera axes x (0.8, 0, 0.6), y (0, 1, 0), z (-0.6, 0, 0.8): it looks along -z.
    const float cam[16] = {0.8f, 0, -0.6f, 9.5f, 0, 1, 0, 5, 0.6f, 0, 0.8f, 3, 0, 0, 0, 1};
    scene.set_sensor(orvik::make_sensor_description(0, 2, 2, 0.01f, 0.01f, cam, 16, 0.0f, 0));
    set_requirements(scene);
    scene.build();
    OpticalBackwardResult r;
    run_optical_backward(r, scene, 2, 1, 5, 1, {}, {});
    EXPECT_EQ(r.native_error_flags, 0u);
    for (const float v : r.radiance) EXPECT_EQ(v, 0.0f);
}

}  // namespace
