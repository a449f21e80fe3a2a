// Simulator::run_energy_balance_device on the emulated device with the
// module's own programs: a prepared scene part is what the launch runs, and
// the device result points at the Simulator's outputs; longwave passed on
// by grey surfaces.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/backends/optix/emulation/simulator_fixture.h"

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

class EnergyBalanceLaunch : public orvik::optix::testing_support::EmulatedSimulatorTest {
protected:
    void SetUp() override {
        EmulatedSimulatorTest::SetUp();
        scene_->add_material(0, 0, std::vector<float>{}, 0, "");
        scene_->add_instance(static_cast<std::int32_t>(scene_->add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                                                        {}, {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                             0, 0, 0, 1);
        scene_->set_populate_primitive_soa(true);
        scene_->field_program_state().set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                       std::string(64, 'a'));
        scene_->build();
    }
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
        EXPECT_STREQ(e.what(),
                     "EB RRT: scene has no instance tables. Call scene.set_populate_primitive_soa(True) before "
                     "scene.build().");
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

// A floor (primitives 0 and 1, facing up) under a roof one unit above
// (2 and 3), both wide enough that nearly every ray from the floor meets
// the roof and every ray reflected by the roof meets the floor.
class GreyLongwaveLaunch : public orvik::optix::testing_support::EmulatedSimulatorTest {
protected:
    void SetUp() override {
        EmulatedSimulatorTest::SetUp();
        scene_->add_material(0, 0, std::vector<float>{}, 0, "");
        const float h = 1000.0f;
        for (const float z : {0.0f, 1.0f}) {
            const auto mesh = static_cast<std::int32_t>(
                scene_->add_mesh({{-h, -h, z}, {h, -h, z}, {h, h, z}, {-h, h, z}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0, {}));
            scene_->add_instance(mesh, 0, 0, 0, 1);
        }
        scene_->set_populate_primitive_soa(true);
        scene_->field_program_state().set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                       std::string(64, 'a'));
        scene_->set_primitive_temperatures({280.0f, 280.0f, 300.0f, 300.0f});
        scene_->set_primitive_emissivities({0.5f, 0.5f, 0.8f, 0.8f});
        scene_->build();
    }
};

TEST_F(GreyLongwaveLaunch, TheFloorSeesWhatTheRoofEmitsAndReflects) {
    const std::vector<float> reflectance{0.5f, 0.5f, 0.2f, 0.2f};
    CUdeviceptr device_reflectance = 0;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&device_reflectance), sizeof(float) * reflectance.size()),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(device_reflectance), reflectance.data(),
                         sizeof(float) * reflectance.size(), cudaMemcpyHostToDevice),
              cudaSuccess);
    const float sigma = 5.670374e-8f;
    const float floor = 0.5f * sigma * std::pow(280.0f, 4.0f);  // pi x the floor's radiance
    const float roof = 0.8f * sigma * std::pow(300.0f, 4.0f);
    // pi x what each leaves as the last surface's surroundings: its emission
    // and, by its reflectance, its black body.
    const float floor_around = floor + 0.5f * floor / 0.5f;
    const float roof_around = roof + 0.2f * roof / 0.8f;
    const struct {
        const char* what;
        CUdeviceptr reflectance;
        std::int32_t depth;
        float expected;
    } cases[] = {
        {"without reflectances the roof's emission and its surroundings", 0, 4, roof + 0.2f * floor_around},
        {"one surface", device_reflectance, 1, roof + 0.2f * floor_around},
        {"the floor's emission the roof reflects", device_reflectance, 2, roof + 0.2f * floor + 0.1f * roof_around},
        {"and the roof's again, by both reflectances", device_reflectance, 3,
         roof + 0.2f * floor + 0.1f * roof + 0.02f * floor_around},
    };
    for (const auto& c : cases) {
        EnergyBalanceLaunchParams request;
        request.band_type = 1;
        request.n_samples = 16;
        request.sky_lw_radiance = 0.0f;
        request.two_sided = 0;
        request.lw_reflectance = c.reflectance;
        request.lw_max_depth = c.depth;
        const EnergyBalanceDeviceResult result = simulator_->run_energy_balance_device(*scene_, request);
        const std::vector<float> top = download(result.top, 4);
        // Rays near the floor's edge may pass beside the roof.
        for (int g = 0; g < 2; ++g) EXPECT_NEAR(top[g], c.expected, 0.01f * c.expected) << c.what;
    }

    EnergyBalanceLaunchParams no_depth;
    no_depth.band_type = 1;
    no_depth.n_samples = 4;
    no_depth.lw_reflectance = device_reflectance;
    no_depth.lw_max_depth = 0;
    try {
        simulator_->run_energy_balance_device(*scene_, no_depth);
        ADD_FAILURE() << "a longwave depth of 0 was launched";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "run_energy_balance: lw_max_depth must be >= 1");
    }
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(device_reflectance)), cudaSuccess);
}

}  // namespace
