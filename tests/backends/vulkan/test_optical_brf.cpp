// VulkanSceneManager::simulate_brf around its per-direction runs: the
// samples per pixel each run gets, the oblique view it sees, the reduction
// of its image, the sensor put back, and a run that ends with transport
// failure flags. The runs are stand-ins that record what they were given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

using testing::kTraceShader;

class BrfTest : public testing::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        context = std::make_unique<VulkanContext>(0, "");
        scene = std::make_unique<VulkanSceneManager>(context.get(), kTraceShader);
        scene->add_mesh({{0, 0, 0}, {4, 0, 0}, {0, 2, 0}}, {}, {{0, 1, 2}}, 0, {});
        scene->set_num_bands(2);
        SensorDescription sensor;
        sensor.type = 1;
        sensor.width = 7;
        sensor.height = 5;
        sensor.fov = 40.0f;
        sensor.cam_xform[11] = 30.0f;
        scene->set_sensor(sensor);
        scene->set_repetitive(3, 4.0f, 2.0f);
        scene->build();
    }

    // A run that records its samples per pixel and sensor and returns an
    // image of 0.5 in band 0 and 2 in band 1, with `flags` on run `failing`.
    BrfDirectionRun recording_run(int failing = -1, uint32_t flags = 0) {
        return
            [this, failing, flags](OpticalBackwardResult& image, const SceneDescription& seen, int32_t spp, int32_t) {
                samples.push_back(spp);
                sensors.push_back(seen.sensor());
                image.execution.field_program_key = "key " + std::to_string(samples.size());
                if (static_cast<int>(samples.size()) - 1 == failing) {
                    image.native_error_flags = flags;
                    return;
                }
                for (int p = 0; p < 1024; ++p) image.radiance.insert(image.radiance.end(), {0.5f, 2.0f});
            };
    }

    std::unique_ptr<VulkanContext> context;
    std::unique_ptr<VulkanSceneManager> scene;
    std::vector<int32_t> samples;
    std::vector<SensorDescription> sensors;
};

TEST_F(BrfTest, PhotonsSpreadOverDirectionsAndPixelsWithinTheSampleLimits) {
    const struct {
        int64_t photons;
        size_t directions;
        int32_t spp;
    } cases[] = {{1000, 2, 16}, {10'000'000'000, 1, 4096}, {1'048'576, 2, 512}, {1'048'576, 3, 341}};
    for (const auto& c : cases) {
        samples.clear();
        std::vector<float> directions;
        for (size_t i = 0; i < c.directions; ++i) directions.insert(directions.end(), {0.0f, 0.0f, 1.0f});
        BrfResult result;
        scene->simulate_brf(result, directions, c.photons, 4, {}, recording_run());
        EXPECT_EQ(samples, std::vector<int32_t>(c.directions, c.spp)) << c.photons << " photons";
    }
}

TEST_F(BrfTest, EachDirectionSeesTheTileAlongItAndReducesItsImage) {
    const SensorDescription saved = scene->sensor();
    // (0, 3, 4): dz 0.8 after normalising; the tile is 4 x 2.
    BrfResult result;
    std::vector<std::vector<int64_t>> reports;
    scene->simulate_brf(
        result, std::vector<float>{0.0f, 0.0f, 2.0f, 0.0f, 3.0f, 4.0f}, 100'000, 4,
        [&](int64_t done, int64_t total, float) { reports.push_back({done, total}); }, recording_run());
    ASSERT_EQ(sensors.size(), 2u);
    const SensorDescription& oblique = sensors[1];
    EXPECT_EQ(oblique.type, 0);
    EXPECT_EQ(oblique.width, 32);
    EXPECT_EQ(oblique.height, 32);
    EXPECT_EQ(oblique.ortho_width, 4.0f);
    EXPECT_EQ(oblique.ortho_height, 2.0f);
    // D = max(1, |30 - 0|) = 30 from the saved camera height; the camera
    // stands D / dz along the direction from the tile centre.
    const float reach = 30.0f / 0.8f;
    EXPECT_THAT(std::vector<float>(oblique.cam_xform, oblique.cam_xform + 12),
                ElementsAre(1, 0, 0.0f, 2.0f, 0, 1, 0.6f, 1.0f + 0.6f * reach, 0, 0, 0.8f, 0.8f * reach));
    EXPECT_EQ(oblique.fov, saved.fov);
    // brf = extent x dz x the pixel mean of each band.
    EXPECT_THAT(result.brf, ElementsAre(4.0f, 16.0f, 0.5f * 8.0f * 0.8f, 2.0f * 8.0f * 0.8f));
    EXPECT_EQ(result.execution.executor, "vulkan.ray_query.optical_brf");
    // The identity is the first direction's.
    EXPECT_EQ(result.execution.field_program_key, "key 1");
    EXPECT_EQ(reports, (std::vector<std::vector<int64_t>>{{48 * 1024, 100'000}, {96 * 1024, 100'000}}));
    EXPECT_EQ(scene->sensor().type, saved.type);
    EXPECT_EQ(scene->sensor().cam_xform[11], 30.0f);
}

// A direction whose run ends with failure flags is not a BRF of 0: the
// result carries the flags and no values, no later direction runs, and the
// sensor is back.
TEST_F(BrfTest, ARunThatFailsStopsTheDirectionsWithItsFlags) {
    BrfResult result;
    scene->simulate_brf(result, std::vector<float>{0, 0, 1, 0, 1, 1, 1, 0, 1}, 10'000, 4, {}, recording_run(1, 0x4u));
    EXPECT_EQ(samples.size(), 2u);
    EXPECT_EQ(result.native_error_flags, 0x4u);
    EXPECT_THAT(result.brf, IsEmpty());
    EXPECT_EQ(scene->sensor().type, 1);
}

TEST_F(BrfTest, RefusalsComeBeforeAnyRun) {
    const std::vector<float> up{0, 0, 1};
    const auto run = [&](std::vector<float> directions, int64_t photons, int32_t depth) {
        BrfResult result;
        scene->simulate_brf(result, directions, photons, depth, {}, recording_run());
    };
    EXPECT_THAT([&] { run({}, 10, 1); },
                ThrowsMessage<std::invalid_argument>("Vulkan BRF requires at least one observation direction"));
    EXPECT_THAT([&] { run(up, 0, 1); },
                ThrowsMessage<std::invalid_argument>("Vulkan BRF photon count must be positive"));
    EXPECT_THAT([&] { run(up, 10, 0); },
                ThrowsMessage<std::invalid_argument>("Vulkan BRF maximum path depth must be positive"));
    // A direction just above the horizon does not point upward.
    EXPECT_THAT([&] { run({1.0f, 0.0f, 0.001f}, 10, 1); },
                ThrowsMessage<std::invalid_argument>("Vulkan BRF observation directions must point upward"));
    EXPECT_THAT(samples, IsEmpty());
    scene->set_repetitive(0, 0.0f, 0.0f);
    EXPECT_THAT([&] { run(up, 10, 1); }, ThrowsMessage<std::runtime_error>("Vulkan BRF scene extent is unknown"));
}

}  // namespace
}  // namespace orvik::vulkan
