// The single-band energy-balance transport called directly: what it fills,
// which inputs it reads, its worker pool and its determinism.
#include "backends/cpu/transport/embree_modes.h"
#include "tests/backends/cpu/scene/embree_box_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using orvik::Float3;
using orvik::Int3;
using orvik::MultibandEnergyBalanceResult;
using orvik::embree::EmbreeSceneManager;
using orvik::embree::run_energy_balance;

using orvik::test::add_quad;

// A 1 m quad at z = 1 over a 4 m ground quad: part of the ground lies in the
// quad's shadow and part of the quad's lower rays escape past the ground, so
// the sample streams matter.
void build_partly_shadowed(EmbreeSceneManager& scene) {
    add_quad(scene, 1.0f, 0.5f);
    add_quad(scene, 0.0f, 2.0f);
    scene.add_material(0, 0, 0, orvik::kNoSurfaceModelId);
    scene.build();
}

MultibandEnergyBalanceResult run(const EmbreeSceneManager& scene, int32_t n_samples, int32_t num_threads,
                                 const float* albedos) {
    static const float sun = 1000.0f;
    static const float sky = 100.0f;
    orvik::EnergyBalanceRequest request;
    request.n_samples = n_samples;
    request.sun_irradiance = &sun;
    request.sky_diffuse_radiance = &sky;
    request.sun_dir[0] = 0.3f;
    request.sw_albedos.values = albedos;
    request.num_threads = num_threads;
    return run_energy_balance(scene, request);
}

}  // namespace

TEST(EnergyBalanceTransport, FillsOnlyTopAndBottom) {
    EmbreeSceneManager scene;
    build_partly_shadowed(scene);
    const std::vector<float> albedos(4, 0.3f);
    const MultibandEnergyBalanceResult r = run(scene, 8, 2, albedos.data());
    EXPECT_EQ(r.top.size(), 4u);
    EXPECT_EQ(r.bottom.size(), 4u);
    EXPECT_TRUE(r.direct_top.empty() && r.direct_bottom.empty() && r.partitioned_top.empty() &&
                r.partition_valid.empty() && r.sunlit_fraction.empty());
    // No execution metadata: the record stays as constructed.
    EXPECT_EQ(r.execution.backend, 0xFF);
    EXPECT_TRUE(r.execution.executor.empty());
    EXPECT_EQ(r.execution.dispatch_seconds, -1.0);
}

TEST(EnergyBalanceTransport, OneWorkerIsReproducible) {
    EmbreeSceneManager scene;
    build_partly_shadowed(scene);
    const std::vector<float> albedos(4, 0.3f);
    const MultibandEnergyBalanceResult a = run(scene, 64, 1, albedos.data());
    const MultibandEnergyBalanceResult b = run(scene, 64, 1, albedos.data());
    EXPECT_EQ(a.top, b.top);
    EXPECT_EQ(a.bottom, b.bottom);
    // The ground's bottom faces look down below the horizon: no sky there.
    EXPECT_EQ(a.bottom[2], 0.0f);
}

TEST(EnergyBalanceTransport, AnyWorkerCountGivesTheSameIsolatedTriangle) {
    // On an isolated quad every ray escapes, so the streams do not matter and
    // every worker count must give the closed form pi L + E cos.
    EmbreeSceneManager scene;
    add_quad(scene, 0.0f, 0.5f);
    scene.add_material(0, 0, 0, orvik::kNoSurfaceModelId);
    scene.build();
    const float expected = 3.1415927f * 100.0f + 1000.0f * (1.0f / std::sqrt(1.09f));
    for (int32_t threads : {1, 2, 7, 0}) {
        const MultibandEnergyBalanceResult r = run(scene, 16, threads, nullptr);
        for (float top : r.top) {
            EXPECT_NEAR(top, expected, expected * 1e-5f) << threads << " workers";
        }
    }
}

TEST(EnergyBalanceTransport, EmptyAndUnbuiltScenes) {
    EmbreeSceneManager scene;
    const MultibandEnergyBalanceResult empty = run(scene, 4, 0, nullptr);
    EXPECT_TRUE(empty.top.empty() && empty.bottom.empty());
    add_quad(scene, 0.0f, 0.5f);
    EXPECT_THROW(run(scene, 4, 0, nullptr), std::runtime_error);
}

TEST(EnergyBalanceTransport, ResultsDoNotDependOnTheWorkerCount) {
    // A 1 m quad over a ground of 800 small triangles: the sample streams
    // decide which ground rays are blocked, and with that many primitives the
    // workers share them out differently on every run, so a stream tied to
    // the worker would change the sums.
    EmbreeSceneManager scene;
    add_quad(scene, 1.0f, 0.5f);
    const int n = 20;
    std::vector<Float3> vertices;
    std::vector<Int3> indices;
    for (int y = 0; y <= n; ++y) {
        for (int x = 0; x <= n; ++x) {
            vertices.push_back({-2.0f + 4.0f * x / n, -2.0f + 4.0f * y / n, 0.0f});
        }
    }
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const int v = y * (n + 1) + x;
            indices.push_back({v, v + 1, v + n + 1});
            indices.push_back({v + 1, v + n + 2, v + n + 1});
        }
    }
    scene.add_instance(static_cast<int32_t>(scene.add_mesh(vertices, {}, indices, 0, {})), 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_material(0, 0, 0, orvik::kNoSurfaceModelId);
    scene.build();
    const std::vector<float> albedos(scene.n_primitives(), 0.3f);
    const MultibandEnergyBalanceResult one = run(scene, 16, 1, albedos.data());
    for (int32_t threads : {2, 3, 8}) {
        const MultibandEnergyBalanceResult many = run(scene, 16, threads, albedos.data());
        EXPECT_EQ(many.top, one.top) << threads << " workers";
        EXPECT_EQ(many.bottom, one.bottom) << threads << " workers";
    }
}
