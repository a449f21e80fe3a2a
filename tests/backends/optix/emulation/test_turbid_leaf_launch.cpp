// Simulator::run_turbid_leaf_rrt_device on the emulated device with the
// module's own programs: the launcher's refusals that the Python binding
// shadows, what it uploads where a caller leaves an input out, the block's
// seed word, and that a refused call leaves nothing a later launch reads.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "tests/backends/optix/emulation/simulator_fixture.h"
#include "tests/support/scenes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::TurbidLeafRrtRequest;
using orvik::optix::TurbidLeafRrtDeviceInputs;
using orvik::optix::TurbidLeafRrtDeviceResult;

constexpr int kInstanceIdsSlot = 3;
constexpr int kSunSlot = 8;
constexpr int kSkySlot = 9;

// A box of spherical leaves (LAD 1, diffuse transmitters 0.4 / 0.4 / 0.5)
// over [0, 2]^3, one band; two samples inside it.
class TurbidLeafLaunch : public orvik::optix::testing_support::EmulatedSimulatorTest {
protected:
    void SetUp() override {
        EmulatedSimulatorTest::SetUp();
        scene_->set_num_bands(1);
        scene_->upload_spectral_params({0.4f, 0.4f, 0.5f});
        scene_->add_material(14, 0, std::span<const float>{}, 0, "surface.diffuse_transmitter");
        instance_ = orvik::test::add_turbid_box(*scene_, {0, 0, 0}, {2, 2, 2}, 0);
        const float density = 1.0f;
        const std::int32_t angle = 0;
        const std::int32_t orientation = 1;
        const float length = 0.0f;
        const std::int32_t media[] = {0};
        scene_->set_optical_turbid_media({&density, 1}, {&angle, 1}, {&orientation, 1}, {&length, 1}, media);
        scene_->build();
    }

    // A request for samples at heights z (facing up) under a zenith sun.
    TurbidLeafRrtRequest request(const std::vector<float>& z) {
        positions_.clear();
        normals_.clear();
        for (const float h : z) {
            positions_.insert(positions_.end(), {1.0f, 1.0f, h});
            normals_.insert(normals_.end(), {0.0f, 0.0f, 1.0f});
        }
        media_.assign(z.size(), 0);
        TurbidLeafRrtRequest r;
        r.positions = positions_.data();
        r.normals = normals_.data();
        r.medium_ids = media_.data();
        r.n = static_cast<std::int32_t>(z.size());
        r.n_bands = 1;
        r.rays_per_sample = 4;
        r.max_depth = 4;
        r.sun_irradiance = &sun_;
        r.sky_diffuse_radiance = &sky_;
        r.medium_reflectance = &optics_[0];
        r.medium_back_reflectance = &optics_[1];
        r.medium_transmittance = &optics_[2];
        return r;
    }

    std::string refusal(const TurbidLeafRrtRequest& r, const TurbidLeafRrtDeviceInputs* device = nullptr) {
        try {
            simulator_->run_turbid_leaf_rrt_device(*scene_, r, nullptr, device);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "not refused";
    }

    std::int32_t instance_ = -1;
    std::vector<float> positions_, normals_;
    std::vector<std::int32_t> media_;
    float sun_ = 1000.0f;
    float sky_ = 20.0f;
    float optics_[3] = {0.4f, 0.4f, 0.5f};
};

TEST_F(TurbidLeafLaunch, RefusesWhatTheBindingShadowsBeforeLaunching) {
    const std::vector<float> table(511, 1.0f);
    TurbidLeafRrtRequest sky = request({1.0f});
    sky.sky_directional_table = table.data();
    sky.shapes.sky_directional_table = orvik::ArrayShape{511};
    TurbidLeafRrtRequest optics = request({1.0f});
    optics.medium_transmittance = nullptr;
    TurbidLeafRrtRequest samples = request({1.0f});
    samples.normals = nullptr;
    // Past 2^31 - 1 sample x band values: refused before anything is read or allocated.
    TurbidLeafRrtRequest wide = request({1.0f});
    wide.n = 1 << 16;
    wide.n_bands = 1 << 15;
    TurbidLeafRrtDeviceInputs resident;
    resident.resident_samples = 64;
    resident.owner_count = 1;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {refusal(sky), "run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values"},
        {refusal(optics),
         "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required"},
        {refusal(samples), "run_turbid_leaf_rrt: positions, normals, and medium_ids are required"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    emu::reset();
    EXPECT_EQ(refusal(wide), "run_turbid_leaf_rrt: n * n_bands of 2147483648 values exceeds native device indexing");
    // Resident samples with everything they need: not available yet.
    const std::int32_t owner_values[2] = {0, 0};
    resident.resident_owner_offsets = 128;
    resident.owner_transport_media = owner_values;
    resident.owner_transport_instances = owner_values;
    resident.owner_active_offsets = owner_values;
    EXPECT_EQ(refusal(request({1.0f}), &resident),
              "run_turbid_leaf_rrt: resident Turbid samples are not available in this build");
    // The CPU's request primitive tables: the programs read the scene's.
    const float temperature = 300.0f;
    TurbidLeafRrtRequest primitives = request({1.0f});
    primitives.primitive_temperatures = &temperature;
    primitives.primitive_emissivities = &temperature;
    primitives.primitive_count = 1;
    EXPECT_EQ(refusal(primitives),
              "run_turbid_leaf_rrt: per-primitive temperatures and emissivities of a request are not available in "
              "this build");
    for (const auto& [kind, calls] : emu::counters()) {
        if (kind == "cudaMalloc" || kind == "optixLaunch" || kind == "optixModuleCreate") {
            EXPECT_EQ(calls, 0u) << kind;
        }
    }
}

TEST_F(TurbidLeafLaunch, InputsLeftOutAreUploadedAsDefaults) {
    TurbidLeafRrtRequest r = request({0.5f, 1.5f});
    r.sun_irradiance = nullptr;
    r.sky_diffuse_radiance = nullptr;
    r.seed = 0x1234567812345678ULL;  // equal halves
    const TurbidLeafRrtDeviceResult result = simulator_->run_turbid_leaf_rrt_device(*scene_, r);
    ASSERT_EQ(result.samples, 2);
    ASSERT_EQ(result.bands, 1);
    const auto& buffers = simulator_->tvl_buffers();
    for (const std::int32_t id : download<std::int32_t>(buffers[kInstanceIdsSlot], 2)) EXPECT_EQ(id, -1);
    EXPECT_EQ(download(buffers[kSunSlot], 1)[0], 0.0f);
    EXPECT_EQ(download(buffers[kSkySlot], 1)[0], 0.0f);
    // Nothing lights the leaves.
    for (const CUdeviceptr output : {result.top, result.bottom, result.direct_top, result.direct_bottom}) {
        for (const float v : download(output, 2)) EXPECT_EQ(v, 0.0f);
    }
    const std::vector<std::uint8_t> block =
        download<std::uint8_t>(simulator_->params(), sizeof(orvik::optix::LaunchParams));
    std::uint32_t seed = 1;
    std::memcpy(&seed, block.data() + 1024, sizeof seed);
    EXPECT_EQ(seed, 0u);
    // Bit 31 of the folded seed is cleared.
    r.seed = 0x80000001ULL;
    simulator_->run_turbid_leaf_rrt_device(*scene_, r);
    std::memcpy(&seed, download<std::uint8_t>(simulator_->params(), 1028).data() + 1024, sizeof seed);
    EXPECT_EQ(seed, 1u);
}

// The per-medium optics are checked after the samples are uploaded: the
// refused call's samples stay in the buffers, and the next launch writes its
// own over them before it runs.
TEST_F(TurbidLeafLaunch, ARefusedCallLeavesNothingTheNextLaunchReads) {
    const TurbidLeafRrtRequest kept = request({0.5f, 1.5f});
    const std::vector<float> kept_positions = positions_;
    std::vector<float> expected_top;
    {
        const TurbidLeafRrtDeviceResult first = simulator_->run_turbid_leaf_rrt_device(*scene_, kept);
        expected_top = download(first.top, 2);
    }
    TurbidLeafRrtRequest other = request({1.9f, 0.1f});
    other.medium_reflectance = nullptr;
    EXPECT_EQ(refusal(other),
              "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    EXPECT_EQ(download(simulator_->tvl_buffers()[0], 6), positions_);  // the refused call's samples
    positions_ = kept_positions;
    const TurbidLeafRrtDeviceResult again = simulator_->run_turbid_leaf_rrt_device(*scene_, request({0.5f, 1.5f}));
    const std::vector<float> top = download(again.top, 2);
    for (size_t s = 0; s < 2; ++s) EXPECT_NEAR(top[s], expected_top[s], 1e-5f * expected_top[s]) << s;
}

}  // namespace
