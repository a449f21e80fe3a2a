// Simulator::simulate on the emulated device with a probe ray generation in
// every backward module (programs/backward_probe_programs.cpp): what the
// programs leave in the film and the tallies becomes the images, scaled by
// the samples; the transport-status word becomes the flags of a homogeneous
// scene and is reset at every call; the film is kept while its size holds.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/support/file_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
namespace fs = std::filesystem;
using orvik::OpticalBackwardResult;
using orvik::OpticalOutputSelection;
using orvik::optix::SceneManager;
using orvik::optix::Simulator;

const fs::path kPrograms = ORVIK_NV_PROGRAMS_DIR;
const fs::path kTestPrograms = ORVIK_TEST_NV_PROGRAMS_DIR;
constexpr std::int32_t kWidth = 5;
constexpr std::int32_t kHeight = 3;
constexpr std::int32_t kBands = 2;

class BackwardLaunch : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvik_backward_XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        for (const char* name : {"optical_hit", "optical_miss"}) {
            fs::copy_file(kPrograms / (std::string(name) + ".optixir"), dir_ / (std::string(name) + ".optixir"));
        }
        const std::string probe = orvik::test::read_file(kTestPrograms / "backward_probe_programs.optixir");
        for (int slot = 0; slot < orvik::optix::kBackwardSlots; ++slot) {
            std::ofstream(dir_ / (std::string(Simulator::backward_module_name(slot)) + ".optixir"), std::ios::binary)
                << probe;
        }
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
        simulator_ = std::make_unique<Simulator>(*context_, dir_.string());
    }
    void TearDown() override {
        simulator_.reset();
        context_.reset();
        fs::remove_all(dir_);
        emu::reset();
    }

    // A Lambertian ground seen straight down by a width x height camera;
    // with a medium, a homogeneous box above it.
    std::unique_ptr<SceneManager> scene(bool homogeneous, std::int32_t bands = kBands, std::int32_t width = kWidth) {
        auto s = std::make_unique<SceneManager>(*context_);
        s->set_num_bands(bands);
        std::vector<float> params(static_cast<size_t>(6 * bands), 0.5f);
        s->upload_spectral_params(params);
        s->add_material(14, 0, std::vector<float>{}, 0, "surface.lambertian");
        s->add_instance(static_cast<int32_t>(s->add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {},
                                                         {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                        0, 0, 0, 1);
        if (homogeneous) {
            s->add_material(14, 0, std::vector<float>{}, 0, "surface.lambertian");
            s->add_instance(static_cast<int32_t>(s->add_mesh({{2, 2, 1}, {8, 2, 1}, {8, 8, 1}, {2, 8, 1}}, {},
                                                             {{0, 1, 2}, {0, 2, 3}}, 1, {})),
                            0, 0, 0, 1);
            const float density = 0.0f;
            const std::int32_t angles = 0, orientation = 1;
            const float length = 0.0f;
            const std::vector<std::int32_t> media{-1, 0};
            s->set_optical_turbid_media({&density, 1}, {&angles, 1}, {&orientation, 1}, {&length, 1}, media);
            s->set_homogeneous_medium(0, 0, 300.0f, 0.5f, 0.0f);
        }
        s->set_emitter(0, orvik::Float3{0, 0, 1}, bands);
        orvik::SensorDescription sensor;
        sensor.width = width;
        sensor.height = kHeight;
        sensor.ortho_width = sensor.ortho_height = 8.0f;
        const float camera[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1};
        std::copy(camera, camera + 16, sensor.cam_xform);
        s->set_sensor(sensor);
        s->field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1,
                                                  homogeneous ? 3 : 1, false, 1, std::string(64, 'a'));
        s->build();
        return s;
    }

    OpticalBackwardResult run(SceneManager& s, std::int32_t spp, const OpticalOutputSelection& outputs = {},
                              std::int32_t max_depth = 16) {
        return simulator_->simulate(s, spp, max_depth, {}, outputs);
    }

    fs::path dir_;
    std::unique_ptr<orvik::optix::OptiXContext> context_;
    std::unique_ptr<Simulator> simulator_;
};

TEST_F(BackwardLaunch, ProgramTalliesBecomeTheImagesScaledBySamples) {
    const auto s = scene(false);
    OpticalOutputSelection all;
    all.standard_error = all.event_aov = all.scattering_order = true;
    all.max_output_order = 1;
    for (const std::int32_t spp : {1, 5, 37}) {
        const OpticalBackwardResult r = run(*s, spp, all);
        const size_t n = kWidth * kHeight * kBands;
        ASSERT_EQ((std::vector<std::int32_t>{r.width, r.height, r.bands, r.orders}),
                  (std::vector<std::int32_t>{kWidth, kHeight, kBands, 3}));
        ASSERT_EQ(r.radiance.size(), n);
        ASSERT_EQ(r.standard_error.size(), n);
        ASSERT_EQ(r.event_aov.size(), 4 * n);
        ASSERT_EQ(r.scattering_order.size(), 3 * n);
        EXPECT_EQ(r.native_error_flags, 0u);
        // Samples 0 .. spp - 1 (plus the band) in every entry, each pixel once a pass.
        const double expected_error = spp < 2 ? 0.0 : std::sqrt(spp * (spp + 1) / 12.0 / spp);
        for (size_t e = 0; e < n; ++e) {
            EXPECT_EQ(r.radiance[e], static_cast<float>(spp)) << spp << " " << e;
            EXPECT_NEAR(r.standard_error[e], expected_error, 1e-5 * (1 + expected_error)) << spp << " " << e;
            for (size_t k = 0; k < 4; ++k) EXPECT_EQ(r.event_aov[k * n + e], static_cast<float>(k + 1));
            for (size_t o = 0; o < 3; ++o) EXPECT_EQ(r.scattering_order[o * n + e], static_cast<float>(o));
        }
    }
    // Unselected outputs stay empty, and no tally is left behind.
    const auto live = emu::live_allocations();
    const OpticalBackwardResult plain = run(*s, 3);
    EXPECT_TRUE(plain.standard_error.empty() && plain.event_aov.empty() && plain.scattering_order.empty());
    EXPECT_EQ(plain.orders, 0);
    EXPECT_EQ(emu::live_allocations(), live);
}

TEST_F(BackwardLaunch, TransportStatusBecomesFlagsOfAHomogeneousScene) {
    const auto s = scene(true);
    OpticalOutputSelection se;
    se.standard_error = true;
    const OpticalBackwardResult failed = run(*s, 20, se, 1000 + 6);
    EXPECT_EQ(failed.native_error_flags, 6u);
    EXPECT_TRUE(failed.radiance.empty() && failed.standard_error.empty());
    EXPECT_EQ((std::vector<std::int32_t>{failed.width, failed.height, failed.bands}),
              (std::vector<std::int32_t>{kWidth, kHeight, kBands}));
    EXPECT_EQ(failed.execution.executor, "optix.cuda.optical_backward");
    EXPECT_EQ(failed.execution.field_program_key.substr(0, 27), "optix:optical_surface:turbi");
    // The word is reset at every call: the next run is complete (through
    // the turbid entry, whose samples add 100).
    const OpticalBackwardResult complete = run(*s, 2, se);
    EXPECT_EQ(complete.native_error_flags, 0u);
    ASSERT_EQ(complete.radiance.size(), size_t{kWidth * kHeight * kBands});
    EXPECT_EQ(complete.radiance[0], 2.0f);
    EXPECT_NEAR(complete.standard_error[0], 0.5f, 1e-6);
    // A scene without a homogeneous medium never reads the word.
    const auto plain = scene(false);
    EXPECT_EQ(run(*plain, 1, {}, 1000 + 6).native_error_flags, 0u);
}

TEST_F(BackwardLaunch, FilmIsKeptWhileItsSizeHolds) {
    const auto two = scene(false);
    run(*two, 1);
    const CUdeviceptr film = simulator_->film();
    emu::reset();
    run(*two, 1);
    EXPECT_EQ(simulator_->film(), film);
    // Only the shader binding tables are made anew: the ray-generation
    // record of the one built slot, the miss and the hit records.
    EXPECT_EQ(emu::call_count("cudaMalloc"), 3u);
    const auto three = scene(false, 3);
    const OpticalBackwardResult r = run(*three, 4);
    EXPECT_EQ((simulator_->film_size() == orvik::optix::LaunchSize{kWidth * kHeight, 3}), true);
    // The film is cleared at every call: a smaller spp reads its own samples.
    EXPECT_EQ(r.radiance.back(), 4.0f);
    EXPECT_EQ(run(*three, 1).radiance.back(), 1.0f);
}

}  // namespace
