// The CPU LiDAR kernel: entry checks, progress and the direct and waveform
// runs over one ground quad.
#include "backends/cpu/lidar_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik::embree::EmbreeSceneManager;
using orvik::embree::run_lidar;

// A 400 m square Lambertian quad of reflectance 0.5 at z = 0, with a
// constant optical-surface field-program record.
void build_ground(EmbreeSceneManager& scene) {
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f});
    // The two triangles share the diagonal between vertices 1 and 2, and both are wound so that
    // their normals point up, towards the sensor.
    scene.add_mesh({{-200, -200, 0}, {200, -200, 0}, {-200, 200, 0}, {200, 200, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0,
                   {});
    scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_material(14, 0, {}, 0, "surface.lambertian");
    // A run passes the field-program gate only with this record; the entry-check test leaves it
    // out on purpose.
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
    scene.build();
}

// The sensor sits 10 m above the quad and looks straight down, so the expected range is 10 and the
// incidence is normal.
const float kOrigin[3] = {0.0f, 0.0f, 10.0f};
const float kDown[3] = {0.0f, 0.0f, -1.0f};

orvik::LidarResult run_one(const EmbreeSceneManager& scene, const double* times, std::int32_t num_pulses,
                           bool direct, const orvik::ProgressCallback& progress = {}, float fwhm_ns = 4.0f) {
    return run_lidar(scene, kOrigin, kDown, times, num_pulses, 0.0005f, 10, 1.0f, 0.1f, 0.15f, 0.0f, 100.0f, 1,
                     fwhm_ns, 1e-8f, 5, direct, 2, progress);
}

TEST(LidarKernel, EntryChecksComeBeforeAnyWork) {
    // The scene has no field-program record: every error below must be
    // raised before the gate would refuse it.
    const EmbreeSceneManager scene;
    // A count of 1 reads only the valid first time, so the pulse-width case gets past the timeline
    // checks; a count of 2 reaches the NaN.
    const double times[] = {0.0, NAN};
    const struct {
        const double* times;
        std::int32_t num_pulses;
        float fwhm_ns;
        const char* message;
    } cases[] = {
        {nullptr, 1, 4.0f, "Embree LiDAR requires a pulse timeline"},
        {times, 0, 4.0f, "transient timeline requires a non-empty pulse timeline"},
        {times, 2, 4.0f, "transient pulse emission times must be finite"},
        {times, 1, 0.0f, "LiDAR pulse_fwhm_ns must be positive and finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            run_one(scene, c.times, c.num_pulses, true, {}, c.fwhm_ns);
            ADD_FAILURE() << "expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            // Only invalid_argument is caught. An exception of another type leaves the loop and
            // fails the test, so a gate error of a different type cannot pass for an entry check.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(LidarKernel, ProgressIsReportedOnceAtTheEnd) {
    EmbreeSceneManager scene;
    build_ground(scene);
    const double times[] = {0.0};
    std::vector<std::int64_t> calls;
    const orvik::LidarResult r =
        run_one(scene, times, 1, true, [&](std::int64_t done, std::int64_t total, float ms) {
            // Both numbers go into one flat list, so {1, 1} means a single call with 1 of 1 done;
            // a second call would make it four entries long.
            calls.push_back(done);
            calls.push_back(total);
            EXPECT_GE(ms, 0.0f);
        });
    EXPECT_EQ(calls, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(r.num_returns, 1);
    EXPECT_GE(r.execution.dispatch_seconds, 0.0);
}

TEST(LidarKernel, DirectAndWaveformRunsOfOneGroundPulse) {
    EmbreeSceneManager scene;
    build_ground(scene);
    const double times[] = {0.0};
    // rho / pi x E x A / R^2 = 0.5 / pi x 0.1 / 100.
    const float expected = 0.5f * 0.31830987f * 0.1f / 100.0f;

    const orvik::LidarResult direct = run_one(scene, times, 1, true);
    EXPECT_TRUE(direct.waveform.empty());
    // One return fills one row of eight floats, with the intensity at index 3 and the range at
    // index 6.
    ASSERT_EQ(direct.points.size(), 8u);
    EXPECT_NEAR(direct.points[3], expected, 1e-9f);
    EXPECT_FLOAT_EQ(direct.points[6], 10.0f);
    EXPECT_EQ(direct.execution.executor, "embree.cpu.lidar_point_cloud");
    EXPECT_EQ(direct.timeline.num_returns, 1u);

    const orvik::LidarResult waveform = run_one(scene, times, 1, false);
    // A 100 m window in 0.15 m bins needs 666.7 bins, rounded up to 667.
    ASSERT_EQ(waveform.waveform.size(), 667u);
    double sum = 0.0;
    // The pulse width of 4 ns is about 0.6 m of range, or four bins, so the energy is spread out
    // and only the sum over the bins compares with the direct intensity.
    for (float v : waveform.waveform) sum += v;
    // The 0.5 mrad footprint changes range and incidence by parts in 1e7.
    EXPECT_NEAR(sum, expected, 1e-3 * expected);
    ASSERT_EQ(waveform.num_returns, 1);
    // Bin 66 spans 9.9 to 10.05 m and so holds the true range of 10 m; its centre is 66.5 x 0.15 =
    // 9.975.
    EXPECT_FLOAT_EQ(waveform.points[6], 9.975f);  // centre of bin 66
    EXPECT_EQ(waveform.execution.executor, "embree.cpu.lidar_waveform");
}

}  // namespace
