// The microwave launches' records on the emulated device with the module's
// own programs: the device materials, the parameter block and the seeding
// and continuation of the per-pixel random states.
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/microwave_launch.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/transport/microwave.h"
#include "tests/backends/optix/emulation/simulator_fixture.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::MicrowaveRequest;
using orvik::MwMaterial;
using orvik::Pcg32;
using orvik::optix::SceneManager;
using orvik::optix::Simulator;
using orvik::optix::programs::MicrowaveDeviceMaterial;
using orvik::optix::programs::MicrowaveLaunchParams;
using orvik::optix::programs::MicrowaveTables;

// Builds a soil material whose first nine parameters are fixed and whose last three vary by test.
// The argument names count words from 1, so word10 lands in params[9].
MwMaterial soil(float word10, float word11, float word12) {
    MwMaterial m;
    m.kind = orvik::kMicrowaveSoil;
    const float row[12] = {0.3f, 0.2f, 0.25f, 0.1f, 0.0f, 0.0f, 0.1f, 295.0f, 290.0f, word10, word11, word12};
    std::memcpy(m.params.data(), row, sizeof row);
    return m;
}

TEST(MicrowaveDeviceMaterial, SoilDefaultsAndTheTruncatedModelCode) {
    struct Case {
        float w10, w11, w12;
        std::int32_t code;
        float rms, correlation;
    };
    for (const Case& c : {Case{2.9f, 0.0f, 0.0f, 2, 0.008f, 0.04f}, Case{1.0f, -1.0f, -1.0f, 1, 0.008f, 0.04f},
                          Case{0.0f, 0.02f, 0.5f, 0, 0.02f, 0.5f}}) {
        const MicrowaveDeviceMaterial r = orvik::optix::microwave_device_material(soil(c.w10, c.w11, c.w12));
        EXPECT_EQ(r.kind, orvik::kMicrowaveSoil);
        EXPECT_EQ(r.soil_model, c.code);
        EXPECT_FLOAT_EQ(r.soil_rms_height, c.rms);
        EXPECT_FLOAT_EQ(r.soil_correlation, c.correlation);
        // The ninth entry of the row keeps its position in the record.
        EXPECT_FLOAT_EQ(r.words[8], 290.0f);
    }
    MwMaterial trunk;
    trunk.kind = orvik::kMicrowaveTrunk;
    // The values 1 to 16 are distinct and nonzero, so a shifted copy shows in words[6], and a
    // parameter leaking past the copied words shows in the byte check below.
    for (int k = 0; k < 16; ++k) trunk.params[k] = 1.0f + k;
    const MicrowaveDeviceMaterial r = orvik::optix::microwave_device_material(trunk);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    EXPECT_FLOAT_EQ(r.words[6], 7.0f);
    // The tables that the launch test reads at byte 40 lie in this range. A trunk without lookup
    // tables must therefore carry null addresses and zero counts there, not leftover parameters.
    for (std::size_t b = 36; b < sizeof r; ++b) EXPECT_EQ(bytes[b], 0) << "byte " << b;
}

class MicrowaveLaunch : public orvik::optix::testing_support::EmulatedSimulatorTest {
protected:
    // The base set-up has to run first, since the next line already uses scene_. The scene is one
    // 10 by 10 square, and the 3 by 2 sensor gives the six pixels that the buffer checks count on.
    void SetUp() override {
        EmulatedSimulatorTest::SetUp();
        scene_->add_material(0, 0, std::vector<float>{}, 0, "");
        scene_->add_instance(static_cast<std::int32_t>(scene_->add_mesh(
                                 {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0, {})),
                             0, 0, 0, 1);
        orvik::SensorDescription sensor;
        sensor.type = 0;
        sensor.width = 3;
        sensor.height = 2;
        sensor.ortho_width = 3.0f;
        sensor.ortho_height = 2.0f;
        // The matrix is row-major with the translation in its fourth column, which places the
        // sensor at (5, 5, 10), over the middle of the square.
        const float xform[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 10, 0, 0, 0, 1};
        std::memcpy(sensor.cam_xform, xform, sizeof xform);
        scene_->set_sensor(sensor);
        scene_->build();
    }

    // The two samples per pixel enter the draw counts expected by the seeding test, so changing
    // spp changes those numbers too.
    MicrowaveRequest request(std::int32_t channels) const {
        MicrowaveRequest r;
        r.frequency = 1.4e9f;
        r.n_channels = channels;
        r.spp = 2;
        r.max_depth = 2;
        r.air_temperature = 293.0f;
        return r;
    }

    // Each call downloads the buffer again, so a check sees the states as the latest launch left
    // them. The 6 is the 3 by 2 sensor's pixel count.
    std::vector<Pcg32> states() const { return download<Pcg32>(simulator_->mw_buffers()[2], 6); }
};

// The state of pixel i after `draws` values of its stream.
Pcg32 seeded(std::uint64_t i, int draws) {
    Pcg32 rng;
    // The standard seeding, spelled out.
    rng.inc = (13 * i + 7) * 2 + 1;
    // A first step from state zero gives 0 * multiplier + inc, which is just inc. For pixel 5, inc
    // is (65 + 7) * 2 + 1 = 145, and adding the seed 17 * 5 + 31 = 116 makes 261 before the second
    // step.
    rng.state = rng.inc;
    rng.state += 17 * i + 31;
    rng.state = rng.state * Pcg32::kMultiplier + rng.inc;
    for (int k = 0; k < draws; ++k) rng.next_u32();
    return rng;
}

TEST_F(MicrowaveLaunch, RecordsTheBlockAndTheTablesOfEachMaterial) {
    MicrowaveRequest r = request(2);
    r.materials.push_back(soil(2.9f, 0.0f, -1.0f));
    MwMaterial trunk;
    trunk.kind = orvik::kMicrowaveTrunk;
    // Two nodes on each axis give 2 * 2 * 2 = 8 table cells of 16 Mueller entries, 2 * 2 = 4
    // values for cdf_cts and 8 for cdf_dphi. The sizes assigned below have to follow these counts.
    trunk.n_cti = trunk.n_cts = trunk.n_dphi = 2;
    trunk.mueller_lut.assign(8 * 16, 0.01f);
    trunk.cdf_cts.assign(4, 1.0f);
    trunk.cdf_dphi.assign(8, 1.0f);
    r.materials.push_back(trunk);
    // Only the soil is mapped to the scene's single material. The trunk is still recorded, which
    // is why the block counts two materials.
    r.material_map = {0};
    const std::vector<float> film = simulator_->simulate_microwave(*scene_, r);
    // Six pixels times two channels.
    ASSERT_EQ(film.size(), 12u);

    const auto block = download<MicrowaveLaunchParams>(simulator_->mw_buffers()[5], 1)[0];
    // This is 2.998e8 / 1.4e9. The more exact speed of light would give about 0.2141375 and fail
    // the comparison.
    EXPECT_FLOAT_EQ(block.wavelength, 0.21414286f);
    EXPECT_EQ(block.width, 3);
    EXPECT_EQ(block.height, 2);
    EXPECT_EQ(block.pixels, 6);
    EXPECT_EQ(block.material_count, 2);
    EXPECT_EQ(block.materials, simulator_->mw_buffers()[3]);
    EXPECT_EQ(block.film, simulator_->mw_buffers()[0]);

    const auto records = download<MicrowaveDeviceMaterial>(block.materials, 2);
    EXPECT_EQ(records[0].soil_model, 2);
    EXPECT_FLOAT_EQ(records[0].soil_rms_height, 0.008f);
    EXPECT_FLOAT_EQ(records[0].soil_correlation, 0.04f);
    MicrowaveTables tables;
    // The tables sit inside the trunk's record from byte 40 on. Copying the bytes out avoids
    // reading them through a pointer of another type.
    std::memcpy(&tables, reinterpret_cast<const unsigned char*>(&records[1]) + 40, sizeof tables);
    EXPECT_EQ(tables.mueller, simulator_->mw_buffer_lists()[0][1]);
    EXPECT_NE(tables.mueller, 0u);
    EXPECT_NE(tables.cdf_cts, 0u);
    EXPECT_NE(tables.cdf_dphi, 0u);
    EXPECT_EQ(tables.n_dphi, 2);
    // The request sets no specular table, so its address and count stay zero.
    EXPECT_EQ(tables.specular, 0u);
    EXPECT_EQ(tables.n_cos, 0);
    // The lists are indexed by material, and the soil in slot 0 has no Mueller table to upload.
    EXPECT_EQ(simulator_->mw_buffer_lists()[0][0], 0u);
}

TEST_F(MicrowaveLaunch, StatesAreSeededOnReallocationAndContinueOtherwise) {
    // Two draws per sample (the pixel jitter), two samples a call.
    simulator_->simulate_microwave(*scene_, request(2));
    // The first and the last of the six pixels.
    for (std::uint64_t i : {0u, 5u}) {
        EXPECT_EQ(states()[i].state, seeded(i, 4).state) << i;
        // Drawing never changes the increment, so it still equals the seeding's (13 * i + 7) * 2 +
        // 1, for example 145 for pixel 5.
        EXPECT_EQ(states()[i].inc, 26 * i + 15) << i;
    }
    simulator_->simulate_microwave(*scene_, request(2));
    // The second call continues the stream: four draws from each call make eight from the seed.
    EXPECT_EQ(states()[5].state, seeded(5, 8).state);
    // Going from two channels to four starts the states over. Pixel 5 is then four draws from its
    // seed, not twelve.
    simulator_->simulate_active_microwave(*scene_, request(4));
    EXPECT_EQ(states()[5].state, seeded(5, 4).state);
    EXPECT_EQ(states()[0].state, seeded(0, 4).state);
}

TEST_F(MicrowaveLaunch, AMapLeftForALargerSceneCoversItsMaterials) {
    MicrowaveRequest r = request(1);
    r.materials.push_back(soil(0.0f, 0.0f, 0.0f));
    r.material_map = {0};
    simulator_->simulate_microwave(*scene_, r);

    SceneManager larger(*context_);
    for (int m = 0; m < 3; ++m) larger.add_material(0, 0, std::vector<float>{}, 0, "");
    larger.add_instance(
        static_cast<std::int32_t>(larger.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, {}, {{0, 1, 2}}, 2, {})), 0, 0,
        0, 1);
    larger.set_sensor(scene_->sensor());
    larger.build();
    // The second call brings no map of its own, so the one-entry map of the first call has to be
    // extended to the three materials. Entry 0 survives and the added entries read -1, meaning no
    // microwave material.
    r.material_map.clear();
    simulator_->simulate_microwave(larger, r);
    EXPECT_EQ(download<std::int32_t>(simulator_->mw_buffers()[4], 3), (std::vector<std::int32_t>{0, -1, -1}));
}

}  // namespace
