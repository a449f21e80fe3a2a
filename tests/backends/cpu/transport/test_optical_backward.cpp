#include "tests/backends/cpu/transport/backward_runs.h"
#include "backends/cpu/transport/embree_modes.h"
#include "backends/cpu/transport/backward/optical_brf.h"

#include "core/scene/settings.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace orvik::embree::test_support;

using orvik::OpticalBackwardResult;
using orvik::OpticalOutputSelection;
using orvik::embree::EmbreeSceneManager;
using orvik::embree::run_optical_backward;

constexpr float kSunZenith = 0.5235988f;  // 30 degrees

// A 10 x 10 Lambertian ground (reflectance 0.3) with a layer of small tilted
// Lambertian leaves above it, under a sun and a uniform sky, seen from above
// by a 12 x 9 orthographic camera: several bounces, shadows and sky.
void build_canopy(EmbreeSceneManager& scene, bool requirements = true) {
    scene.set_num_bands(2);
    // Two bands per entry, so the offsets used below step by 2: soil at 0, leaf at 2 (0.1 and
    // 0.5), sun at 4 (1000 and 500), sky at 6 (20 and 10). Inserting a value here shifts all later
    // offsets.
    scene.upload_spectral_params({0.3f, 0.3f, 0.1f, 0.5f, 1000.0f, 500.0f, 20.0f, 10.0f});
    const int32_t soil = scene.add_material(14, 0, {}, 0, "surface.lambertian");
    const int32_t leaf = scene.add_material(14, 2, {}, 0, "surface.lambertian");
    orvik::test::add_ground_quad(scene, 10.0f, soil);
    std::vector<orvik::Float3> v;
    std::vector<orvik::Int3> idx;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const float x = 1.0f + 2.0f * static_cast<float>(i);
            const float y = 1.0f + 2.0f * static_cast<float>(j);
            // The leaves share one vertex list, so each triangle's indices start at the vertices
            // already stored: 0 for the first leaf, 3 for the second, 72 for the last.
            const auto base = static_cast<int32_t>(v.size());
            v.push_back({x, y, 1.0f});
            v.push_back({x + 1.2f, y, 1.3f});
            // This corner rises with i from 1.0 to 1.4 while the second stays at 1.3, so the tilt
            // differs from one column of leaves to the next.
            v.push_back({x, y + 1.2f, 1.0f + 0.1f * static_cast<float>(i)});
            idx.push_back({base, base + 1, base + 2});
        }
    }
    scene.add_instance(static_cast<int32_t>(scene.add_mesh(v, {}, idx, leaf, {})), 0, 0, 0, 1);
    scene.set_emitter(0, {std::sin(kSunZenith), 0.0f, std::cos(kSunZenith)}, 4);
    scene.set_sky(6);
    // Row-major: the fourth column places the camera at (5, 5, 5), above the leaves, whose highest
    // corner is at 1.4.
    const float cam[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1};
    scene.set_sensor(orvik::make_sensor_description(0, 12, 9, 10.0f, 10.0f, cam, 16, 0.0f, 0));
    if (requirements) {
        scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                     std::string(64, 'a'));
    }
    scene.build();
}

TEST(OpticalBackward, ThreadCountDoesNotChangeAnyOutput) {
    EmbreeSceneManager scene;
    build_canopy(scene);
    const OpticalBackwardResult r = expect_thread_count_independent(scene, 5, 8, {1, 2, 7});
    EXPECT_EQ(r.native_error_flags, 0u);
    EXPECT_EQ(r.width, 12);
    EXPECT_EQ(r.height, 9);
    EXPECT_EQ(r.bands, 2);
    EXPECT_EQ(r.radiance.size(), 12u * 9u * 2u);
    EXPECT_EQ(r.orders, 4);
    EXPECT_EQ(r.scattering_order.size(), 4u * 12u * 9u * 2u);
    // Paths of several bounces reach order 2 and above.
    double high_orders = 0.0;
    // The order planes lie one after another, 216 values each (12 x 9 x 2). Starting at 432 skips
    // orders 0 and 1 and sums orders 2 and 3.
    for (size_t i = 2 * r.radiance.size(); i < r.scattering_order.size(); ++i) high_orders += r.scattering_order[i];
    EXPECT_GT(high_orders, 0.0);
    EXPECT_EQ(r.execution.executor, "embree.cpu.optical_backward");
    EXPECT_EQ(r.execution.field_program_key, "embree:optical_surface:mesh:constant:2500:v1");
    EXPECT_GE(r.execution.dispatch_seconds, 0.0);
}

TEST(OpticalBackward, RefusalsComeBeforeAnyWork) {
    struct Case {
        bool requirements;
        bool build;
        int32_t spp;
        int32_t max_depth;
        const char* message;
    };
    // Each row breaks one condition and keeps the others valid, so the message can come from just
    // the check under test.
    const Case cases[] = {
        {false, true, 4, 4,
         "Field program requirement mismatch: native scene has no compiler Field requirements. No fallback was "
         "performed."},
        {true, false, 4, 4, "Embree: build the scene before tracing rays"},
        {true, true, 0, 4, "spp must be positive"},
        {true, true, -3, 4, "spp must be positive"},
        {true, true, 4, 0, "max_depth must be positive"},
    };
    for (const Case& c : cases) {
        EmbreeSceneManager scene;
        build_canopy(scene, c.requirements);
        if (!c.build) scene.add_instance(0, 1, 0, 0, 1);  // unbuilt again
        int progress_calls = 0;
        OpticalBackwardResult result;
        try {
            run_optical_backward(result, scene, c.spp, c.max_depth, 5, 2,
                                 [&](int64_t, int64_t, float) { ++progress_calls; }, {});
            ADD_FAILURE() << c.message;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Reached after the catch as well: a refusal raised partway through a run would show up as
        // a progress call or a filled image.
        EXPECT_EQ(progress_calls, 0) << c.message;
        EXPECT_TRUE(result.radiance.empty()) << c.message;
    }
}

TEST(OpticalBackward, ImagesPastSigned32BitIndexingAreRefused) {
    EmbreeSceneManager scene;
    build_canopy(scene);
    const float cam[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1};
    // 65536 x 32768 x 2 bands = 2^32 elements: the 32-bit product would wrap to 0.
    scene.set_sensor(orvik::make_sensor_description(0, 65536, 32768, 10.0f, 10.0f, cam, 16, 0.0f, 0));
    OpticalBackwardResult result;
    try {
        run_optical_backward(result, scene, 1, 1, 5, 1, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "optical image element count exceeds native device indexing");
    }
    // The image itself fits, but its scattering-order planes do not.
    scene.set_sensor(orvik::make_sensor_description(0, 32768, 16384, 10.0f, 10.0f, cam, 16, 0.0f, 0));
    // One plane holds 32768 x 16384 x 2 = 2^30 elements, which fits, but two planes make 2^31, one
    // more than a signed 32-bit index can hold.
    OpticalOutputSelection orders;
    orders.scattering_order = true;
    orders.max_output_order = 0;
    EXPECT_THROW(run_optical_backward(result, scene, 1, 1, 5, 1, {}, orders), std::overflow_error);
}

TEST(OpticalBrf, AbortedDirectionIsReportedNotZeroAndSensorIsRestored) {
    EmbreeSceneManager scene;
    build_canopy(scene);
    const orvik::SensorDescription before = scene.sensor();
    // The third direction repeats the first, which succeeds, so stopping after two runs can be due
    // to the abort alone.
    const std::vector<float> directions = {0, 0, 1, 0.3f, 0, 1, 0, 0, 1};
    int runs = 0;
    orvik::embree::BrfResult result;
    orvik::embree::run_optical_brf(
        result, scene, directions, true, 1, 4, {},
        [&](OpticalBackwardResult& run, const orvik::SceneDescription& s, int32_t spp, int32_t depth) {
            ++runs;
            EXPECT_EQ(s.sensor().width, 32);
            EXPECT_EQ(spp, 16);  // the lower clamp
            run.radiance.assign(32 * 32 * 2, 1.0f);
            if (runs == 2) {
                run.native_error_flags = 4;  // the second direction's tracer gave up
                // A zero image looks like a valid black surface. The flag is what tells them
                // apart, so the driver must pass it on and leave the BRF empty.
                run.radiance.assign(32 * 32 * 2, 0.0f);
            }
        });
    EXPECT_EQ(runs, 2) << "no direction runs after an aborted one";
    EXPECT_EQ(result.native_error_flags, 4u);
    EXPECT_TRUE(result.brf.empty());
    EXPECT_EQ(result.execution.executor, "embree.cpu.optical_brf");
    // The driver renders with a sensor 32 pixels wide, so the scene's 12 x 9 camera has to be put
    // back even when the loop ends early.
    EXPECT_EQ(std::memcmp(&before, &scene.sensor(), sizeof before), 0);
}

TEST(OpticalBrf, SamplesPerPixelClamp) {
    EXPECT_EQ(orvik::embree::brf_samples_per_pixel(1, 1), 16);
    // The total is spread over 32 x 32 pixels and divided by the second argument: 1048576 / 1024 /
    // 2 = 512. The other two cases give 0 and 9765625 before clamping to 16 and 4096.
    EXPECT_EQ(orvik::embree::brf_samples_per_pixel(1048576, 2), 512);
    EXPECT_EQ(orvik::embree::brf_samples_per_pixel(10000000000LL, 1), 4096);
}

}  // namespace
