// The CPU LiDAR kernel: entry checks, progress, the direct and waveform runs
// over one ground quad and waveforms that do not depend on the workers.
#include "backends/cpu/transport/embree_modes.h"
#include "backends/cpu/runtime/kernel_results.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "backends/cpu/transport/lidar_pulses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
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
    scene.add_mesh({{-200, -200, 0}, {200, -200, 0}, {-200, 200, 0}, {200, 200, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_material(14, 0, {}, 0, "surface.lambertian");
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
    scene.build();
}

const float kLidarOrigin[3] = {0.0f, 0.0f, 10.0f};
const float kLidarDown[3] = {0.0f, 0.0f, -1.0f};

orvik::LidarResult run_one(const EmbreeSceneManager& scene, const double* times, std::int32_t num_pulses, bool direct,
                           const orvik::ProgressCallback& progress = {}, float fwhm_ns = 4.0f) {
    return run_lidar(scene, kLidarOrigin, kLidarDown, times, num_pulses, 0.0005f, 10, 1.0f, 0.1f, 0.15f, 0.0f, 100.0f,
                     1, fwhm_ns, 1e-8f, 5, direct, 2, progress);
}

TEST(LidarKernel, EntryChecksComeBeforeAnyWork) {
    // The scene has no field-program record: every error below must be
    // raised before the gate would refuse it.
    const EmbreeSceneManager scene;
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
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(LidarKernel, ProgressIsReportedOnceAtTheEnd) {
    EmbreeSceneManager scene;
    build_ground(scene);
    const double times[] = {0.0};
    std::vector<std::int64_t> calls;
    const orvik::LidarResult r = run_one(scene, times, 1, true, [&](std::int64_t done, std::int64_t total, float ms) {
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
    ASSERT_EQ(direct.points.size(), 8u);
    EXPECT_NEAR(direct.points[3], expected, 1e-9f);
    EXPECT_FLOAT_EQ(direct.points[6], 10.0f);
    EXPECT_EQ(direct.execution.executor, "embree.cpu.lidar_point_cloud");
    EXPECT_EQ(direct.timeline.num_returns, 1u);

    const orvik::LidarResult waveform = run_one(scene, times, 1, false);
    ASSERT_EQ(waveform.waveform.size(), 667u);
    double sum = 0.0;
    for (float v : waveform.waveform) sum += v;
    // The 0.5 mrad footprint changes range and incidence by parts in 1e7.
    EXPECT_NEAR(sum, expected, 1e-3 * expected);
    ASSERT_EQ(waveform.num_returns, 1);
    EXPECT_FLOAT_EQ(waveform.points[6], 9.975f);  // centre of bin 66
    EXPECT_EQ(waveform.execution.executor, "embree.cpu.lidar_waveform");
}

TEST(LidarKernel, WaveformPulsesDoNotDependOnTheWorkers) {
    EmbreeSceneManager scene;
    build_ground(scene);
    // Pulses 10 m above the ground, 1 m apart; odd ones point up and meet nothing.
    constexpr std::int32_t kPulses = 24;
    std::vector<float> origins;
    std::vector<float> down;
    std::vector<float> mixed;
    for (std::int32_t i = 0; i < kPulses; ++i) {
        origins.insert(origins.end(), {static_cast<float>(i - kPulses / 2), 0.0f, 10.0f});
        down.insert(down.end(), {0.0f, 0.0f, -1.0f});
        mixed.insert(mixed.end(), {0.0f, 0.0f, i % 2 == 0 ? -1.0f : 1.0f});
    }
    const std::vector<double> times(kPulses, 0.0);
    const auto run = [&](const std::vector<float>& directions, std::int32_t threads) {
        return run_lidar(scene, origins.data(), directions.data(), times.data(), kPulses, 0.0005f, 4, 1.0f, 0.1f, 0.15f,
                         0.0f, 100.0f, 1, 4.0f, 1e-8f, 5, false, threads, {});
    };
    // A run whose waveform memory is freed first, so that the next ones may
    // be handed memory that is not zero.
    run(down, 2);
    const orvik::LidarResult one = run(mixed, 1);
    ASSERT_EQ(one.num_returns, kPulses / 2);
    const std::size_t block = one.waveform.size() / kPulses;
    for (std::int32_t i = 0; i < kPulses; ++i) {
        const auto begin = one.waveform.begin() + static_cast<std::ptrdiff_t>(i * block);
        const bool empty =
            std::all_of(begin, begin + static_cast<std::ptrdiff_t>(block), [](float v) { return v == 0; });
        EXPECT_EQ(empty, i % 2 == 1) << "pulse " << i;
        if (i % 2 == 0) {
            EXPECT_EQ(one.points[(i / 2) * 8 + 7], static_cast<float>(i));
        }
    }
    for (std::int32_t threads : {3, 8}) {
        const orvik::LidarResult many = run(mixed, threads);
        EXPECT_EQ(many.waveform, one.waveform) << threads;
        EXPECT_EQ(many.points, one.points) << threads;
    }
}

TEST(LidarKernel, ManyDirectPulsesGatherTheirPointsInPulseOrder) {
    // Enough pulses for the points to be gathered by a team; every third
    // pulse points up and returns nothing, so the chunks hold unequal counts.
    EmbreeSceneManager scene;
    build_ground(scene);
    constexpr std::int32_t kPulses = 70'000;
    std::vector<float> origins;
    std::vector<float> directions;
    std::vector<double> times;
    for (std::int32_t i = 0; i < kPulses; ++i) {
        origins.insert(origins.end(), {static_cast<float>(i % 300) - 150.0f, static_cast<float>(i / 300) - 150.0f,
                                       10.0f + static_cast<float>(i % 7)});
        directions.insert(directions.end(), {0.0f, 0.0f, i % 3 == 2 ? 1.0f : -1.0f});
        times.push_back(1e-6 * i);
    }
    const auto run = [&](std::int32_t threads) {
        return run_lidar(scene, origins.data(), directions.data(), times.data(), kPulses, 0.0005f, 4, 1.0f, 0.1f, 0.15f,
                         0.0f, 100.0f, 1, 4.0f, 1e-8f, 5, true, threads, {});
    };
    const orvik::LidarResult one = run(1);
    ASSERT_EQ(one.num_returns, kPulses - kPulses / 3);
    ASSERT_EQ(one.points.size(), static_cast<std::size_t>(one.num_returns) * 8);
    std::int32_t next = 0;
    for (std::int32_t r = 0; r < one.num_returns; ++r, ++next) {
        if (next % 3 == 2) ++next;
        ASSERT_EQ(one.points[static_cast<std::size_t>(r) * 8 + 7], static_cast<float>(next)) << "return " << r;
    }
    EXPECT_EQ(one.timeline.num_returns, static_cast<std::uint64_t>(one.num_returns));
    EXPECT_EQ(one.timeline.min_emission_seconds, 0.0);
    EXPECT_DOUBLE_EQ(one.timeline.max_emission_seconds, 1e-6 * (kPulses - 1));  // 69,999 % 3 == 0: it returns
    for (std::int32_t threads : {3, 8}) {
        const orvik::LidarResult many = run(threads);
        EXPECT_EQ(many.points, one.points) << threads;
        EXPECT_EQ(many.timeline.identity_xor, one.timeline.identity_xor) << threads;
        EXPECT_EQ(many.timeline.min_arrival_seconds, one.timeline.min_arrival_seconds) << threads;
        EXPECT_EQ(many.timeline.max_arrival_seconds, one.timeline.max_arrival_seconds) << threads;
    }
}

TEST(LidarKernel, SurfaceAndSideReflectanceOfEachModel) {
    // One band. Parameter blocks: Lambertian 0.5 at 0; diffuse transmitter
    // (front 0.3, back 0.1, transmittance 0.2) at 1; RPV (rho0 0.2, k 1,
    // theta 0, rho_c 1) at 4; water (weight 0.5, slope variances 0.1,
    // orientation 0, index 1.33) at 8; material 4 is a built-in type.
    EmbreeSceneManager scene;
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f, 0.3f, 0.1f, 0.2f, 0.2f, 1.0f, 0.0f, 1.0f, 0.5f, 0.1f, 0.1f, 0.0f, 1.33f});
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0, {});
    scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_material(14, 0, {}, 0, "surface.lambertian");
    scene.add_material(14, 1, {}, 0, "surface.diffuse_transmitter");
    scene.add_material(14, 4, {}, 0, "surface.rpv");
    scene.add_material(14, 8, {}, 0, "surface.water");
    scene.add_material(0, 0, 0, 0);
    scene.build();
    const orvik::MaterialTablesView view = orvik::embree::material_tables_view(scene.tables());
    const std::span<const orvik::SceneMaterial> materials = scene.materials().table().materials();
    // A beam at 60 degrees from the normal: c = 0.5.
    const orvik::Vec3f d{std::sqrt(0.75f), 0.0f, -0.5f};
    constexpr float inv_pi = 0.31830987f;
    const struct {
        int material;
        bool back_face;
        float lidar;       // lidar_surface_reflectance
        float front_side;  // evaluate_side_reflectance, front
        float back_side;
    } cases[] = {
        {0, false, 0.5f * inv_pi * 0.5f, 0.5f, 0.5f},
        {1, false, 0.3f * inv_pi * 0.5f, 0.3f, 0.1f},
        {1, true, 0.1f * inv_pi * 0.5f, 0.3f, 0.1f},
        {2, false, 0.2f * inv_pi * 0.5f, 0.2f, 0.2f},
        {3, false, 0.0f, 0.5f, 0.5f},  // water returns nothing to the LiDAR
        {4, false, 0.0f, 0.0f, 0.0f},  // not a registered Surface
        {7, false, 0.0f, 0.0f, 0.0f},  // outside the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("material " + std::to_string(c.material) + (c.back_face ? " back" : " front"));
        orvik::ClosestHit hit;
        hit.hit = 1;
        hit.material_id = c.material;
        hit.back_face = c.back_face ? 1 : 0;
        EXPECT_NEAR(orvik::embree::lidar_surface_reflectance(view, materials, hit, d, 0), c.lidar, 1e-7f);
        EXPECT_FLOAT_EQ(orvik::embree::evaluate_side_reflectance(view, materials, c.material, 0, false), c.front_side);
        EXPECT_FLOAT_EQ(orvik::embree::evaluate_side_reflectance(view, materials, c.material, 0, true), c.back_side);
    }
    // A beam in the surface plane (c = 0) and a band the scene lacks return nothing.
    orvik::ClosestHit hit;
    hit.material_id = 0;
    EXPECT_EQ(orvik::embree::lidar_surface_reflectance(view, materials, hit, orvik::Vec3f{1, 0, 0}, 0), 0.0f);
    EXPECT_EQ(orvik::embree::lidar_surface_reflectance(view, materials, hit, d, 3), 0.0f);
}

TEST(LidarKernel, DirectReturnsAreThoseOfTheFullHitRecord) {
    // Direct mode reads of most hits only their point, material and normals;
    // its returns must be, bit for bit, those the shared body makes from the
    // full record: on every material kind, seen from both sides, through
    // interpolated vertex normals and a sheared, mirrored instance. Unit
    // quads along x at z = 0: Lambertian, diffuse transmitter, RPV (its
    // closure reads the whole record), water, a built-in type; then a
    // Lambertian quad with tilted vertex normals.
    EmbreeSceneManager scene;
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f, 0.3f, 0.1f, 0.2f, 0.2f, 1.0f, 0.0f, 1.0f, 0.5f, 0.1f, 0.1f, 0.0f, 1.33f});
    for (std::int32_t m = 0; m < 5; ++m) {
        const auto x = static_cast<float>(2 * m);
        scene.add_mesh({{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}, {x + 1, 1, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, m, {});
        scene.add_instance(m, 0.0f, 0.0f, 0.0f, 1.0f);
    }
    scene.add_mesh({{10, 0, 0}, {11, 0, 0}, {10, 1, 0}, {11, 1, 0}},
                   {{0.3f, 0, 1}, {-0.2f, 0.1f, 1}, {0, -0.4f, 1}, {0.1f, 0.2f, 0.9f}}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    scene.add_instance(5, 0.0f, 0.0f, 0.0f, 1.0f);
    // The Lambertian quad again, sheared and mirrored in x, at y = 3.
    const float sheared[12] = {-1.0f, 0.3f, 0.0f, 1.0f, 0.0f, 1.0f, 0.2f, 3.0f, 0.0f, 0.0f, 1.5f, 0.0f};
    scene.add_instance_xform(0, sheared);
    scene.add_material(14, 0, {}, 0, "surface.lambertian");
    scene.add_material(14, 1, {}, 0, "surface.diffuse_transmitter");
    scene.add_material(14, 4, {}, 0, "surface.rpv");
    scene.add_material(14, 8, {}, 0, "surface.water");
    scene.add_material(0, 0, 0, 0);
    // The record names the models the scene's materials use.
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 0x13, 1, false, 1,
                                                 std::string(64, 'a'));
    scene.build();

    // Pulses from 5 m above and below x = 0.3, 1.3, ..., 11.3 (every other
    // one meets a quad), leaning a little.
    std::vector<float> origins;
    std::vector<float> directions;
    std::vector<double> times;
    for (const float y : {0.4f, 3.4f}) {
        for (std::int32_t q = 0; q < 12; ++q) {
            for (const float side : {1.0f, -1.0f}) {
                const float x = static_cast<float>(q) + 0.3f;
                origins.insert(origins.end(), {x - 0.1f * side, y, 5.0f * side});
                const float length = std::sqrt(0.02f * 0.02f + 1.0f);
                directions.insert(directions.end(), {0.02f * side / length, 0.0f, -side / length});
                times.push_back(1e-6 * static_cast<double>(times.size()));
            }
        }
    }
    const auto n = static_cast<std::int32_t>(times.size());
    const orvik::LidarResult result = run_lidar(scene, origins.data(), directions.data(), times.data(), n, 0.0005f, 4,
                                                1.0f, 0.1f, 0.15f, 0.0f, 100.0f, 1, 4.0f, 1e-8f, 5, true, 1, {});

    const orvik::embree::RunSceneTables run(scene.tables());
    const orvik::SceneTables& tables = run.tables();
    const orvik::embree::EmbreeTracer tracer = scene.tracer();
    const orvik::LidarSceneView view{orvik::embree::material_tables_view(tables), tables.materials,
                                     tables.material_count};
    const orvik::TableTracer<orvik::embree::EmbreeTracer> full{orvik::hit_tables(tables), tracer};
    std::vector<float> expected;
    for (std::int32_t i = 0; i < n; ++i) {
        orvik::LidarDirectReturn hit;
        const orvik::Vec3f o = orvik::load_vec3(origins.data() + 3 * i);
        const orvik::Vec3f d = orvik::load_vec3(directions.data() + 3 * i);
        if (!orvik::trace_lidar_direct_pulse(view, full, o, d, 0.0f, 100.0f, 1.0f, 0.1f, hit)) continue;
        float row[8];
        orvik::embree::set_lidar_point(row, hit.position[0], hit.position[1], hit.position[2], hit.intensity, hit.range,
                                       static_cast<float>(i));
        expected.insert(expected.end(), row, row + 8);
    }
    // Each of the 7 quads from both sides, the sheared one at x = 0.3 only;
    // water and the built-in type reflect nothing but still return a point.
    ASSERT_EQ(result.num_returns, 14);
    ASSERT_EQ(result.points.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(result.points[k]), std::bit_cast<std::uint32_t>(expected[k]))
            << "return " << k / 8 << ", column " << k % 8;
    }
}

}  // namespace
