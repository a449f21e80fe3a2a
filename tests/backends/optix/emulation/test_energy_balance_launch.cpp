// Simulator::run_energy_balance_device on the emulated device with the
// module's own programs: a prepared scene part is what the launch runs, and
// the device result points at the Simulator's outputs.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::optix::EnergyBalanceDeviceResult;
using orvik::optix::EnergyBalanceLaunchParams;
using orvik::optix::MultibandEnergyBalanceRequest;
using orvik::optix::SceneLaunchParams;
using orvik::optix::SceneManager;
using orvik::optix::Simulator;

constexpr float kPi = 3.14159265358979f;

class EnergyBalanceLaunch : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
        simulator_ = std::make_unique<Simulator>(*context_, ORVIK_NV_PROGRAMS_DIR);
        scene_ = std::make_unique<SceneManager>(*context_);
        scene_->add_material(0, 0, std::vector<float>{}, 0, "");
        scene_->add_instance(static_cast<std::int32_t>(scene_->add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                                                        {}, {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                             0, 0, 0, 1);
        scene_->set_populate_primitive_soa(true);
        scene_->field_program_state().set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                       std::string(64, 'a'));
        scene_->build();
    }
    void TearDown() override {
        scene_.reset();
        simulator_.reset();
        context_.reset();
        emu::reset();
    }

    static std::vector<float> download(CUdeviceptr address, std::int32_t n) {
        std::vector<float> values(static_cast<size_t>(n));
        EXPECT_EQ(cudaMemcpy(values.data(), reinterpret_cast<const void*>(address), values.size() * sizeof(float),
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return values;
    }

    std::unique_ptr<orvik::optix::OptiXContext> context_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<SceneManager> scene_;
};

TEST_F(EnergyBalanceLaunch, APreparedScenePartIsWhatTheLaunchRuns) {
    EnergyBalanceLaunchParams request;
    request.band_type = 1;
    request.n_samples = 8;
    request.sky_lw_radiance = 100.0f;
    request.two_sided = 0;
    SceneLaunchParams part;
    std::memset(static_cast<void*>(&part), 0, sizeof part);
    scene_->fill_launch_params(part);

    // Every ray escapes: pi L on the top face; one-sided: no bottom buffer.
    const EnergyBalanceDeviceResult result = simulator_->run_energy_balance_device(*scene_, request, &part);
    ASSERT_EQ(result.n_primitives, 2);
    EXPECT_EQ(result.bottom, CUdeviceptr{0});
    for (const float top : download(result.top, 2)) EXPECT_NEAR(top, kPi * 100.0f, 1e-3f);

    // Albedos are read one per primitive: another count is refused.
    const float albedo = 0.5f;
    EnergyBalanceLaunchParams short_albedos = request;
    short_albedos.sw_albedos = &albedo;
    short_albedos.sw_albedos_count = 1;
    try {
        simulator_->run_energy_balance_device(*scene_, short_albedos);
        FAIL() << "one albedo for two primitives was launched";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "run_energy_balance: sw_albedos must have n_primitives values");
    }

    // A part without instances leaves nothing to launch over, whatever the scene holds.
    SceneLaunchParams empty = part;
    empty.instance_count = 0;
    try {
        simulator_->run_energy_balance_device(*scene_, request, &empty);
        FAIL() << "a prepared part without instances was launched";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EB RRT: scene has no geometry. Call scene.build() first.");
    }
}

// The launcher's own refusals of what the Python binding refuses first,
// in their order, before any buffer of the call is allocated.
TEST_F(EnergyBalanceLaunch, MultibandRefusalsComeInTheirOrder) {
    const std::vector<float> values(1024, 0.5f);
    const auto request = [&] {
        MultibandEnergyBalanceRequest r;
        r.n_bands = 1;
        r.n_samples = 4;
        r.max_depth = 2;
        return r;
    };
    const auto expect = [&](const MultibandEnergyBalanceRequest& r, const std::string& text) {
        orvik::MultibandEnergyBalanceResult out;
        emu::reset();
        try {
            simulator_->run_energy_balance_multiband(*scene_, r, out);
            ADD_FAILURE() << "not refused: " << text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        for (const auto& [kind, calls] : emu::counters()) {
            if (kind == "optixLaunch") {
                EXPECT_EQ(calls, 0u) << text;
            }
        }
    };
    MultibandEnergyBalanceRequest sky = request();
    sky.sky_directional_table = values.data();
    sky.sky_directional_count = 511;
    expect(sky, "run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    MultibandEnergyBalanceRequest split = request();
    split.sw_reflectance = values.data();
    split.split_count = 2;
    // The sky comes first when both are wrong.
    MultibandEnergyBalanceRequest both = split;
    both.sky_directional_table = values.data();
    both.sky_directional_count = 3;
    const std::string split_text =
        "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and transmittance "
        "arrays with n_bands * n_primitives values";
    expect(split, split_text);
    split.sw_back_reflectance = values.data();
    split.sw_transmittance = values.data();
    split.split_count = 3;
    expect(split, split_text);
    expect(both, "run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    // Band-major outputs past the device's 32-bit indexing, before anything is allocated.
    MultibandEnergyBalanceRequest huge = request();
    huge.n_bands = 1 << 30;
    const auto allocations = emu::live_allocations();
    expect(huge,
           "run_energy_balance_multiband: n_bands * n_primitives of 2147483648 values exceeds native device indexing");
    EXPECT_EQ(emu::live_allocations(), allocations);
}

}  // namespace
