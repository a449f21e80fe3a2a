// The time-resolved LiDAR host side: program choice, dispatch grids, pulse
// batches, packed records, direct-mode returns; the bathymetric kernel's
// shader loading and error text; and waveform batches against one dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/transport/homogeneous_water_lidar.h"
#include "backends/vulkan/transport/lidar.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/surface_model_id.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ThrowsMessage;

// The four rows are every combination of the two flags. The direct flag changes the choice only
// when the constant flag is set; without it both rows give the same general program.
TEST(LidarProgram, DirectConstantRunsTheDirectProgramAndEverythingGeneralTheGeneralOne) {
    const struct {
        bool constant, direct;
        std::string file;
    } cases[] = {{true, true, "time_resolved_active_direct_constant.spv"},
                 {true, false, "time_resolved_active_constant.spv"},
                 {false, true, "time_resolved_active.spv"},
                 {false, false, "time_resolved_active.spv"}};
    for (const auto& c : cases) EXPECT_EQ(select_lidar_program(c.constant, c.direct), c.file);
}

// Groups are items / 64 rounded up, so 65 items need 2 and 70000 need 1094 (1093.75). 5000000
// items need 78125 groups, more than 65535 in x, so x stays at 65535 and y becomes 2. That grid
// holds 131070 groups, more than the items fill. Zero items give zero in x and y while z stays 1.
TEST(LidarProgram, GridsFoldWithin65535GroupsOf64) {
    const struct {
        uint64_t items;
        uint32_t x, y;
    } cases[] = {{1, 1, 1}, {64, 1, 1}, {65, 2, 1}, {70000, 1094, 1}, {5000000, 65535, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
        const DispatchGrid grid = lidar_dispatch_grid(c.items);
        EXPECT_EQ((std::vector<uint32_t>{grid.x, grid.y, grid.z}), (std::vector<uint32_t>{c.x, c.y, 1})) << c.items;
    }
}

TEST(LidarProgram, MaterialWordThreeIsThePolicyOrTheClosure) {
    // Each field gets a different value, so a field packed into the wrong slot shows up as a
    // mismatch.
    SceneMaterial m;
    m.type = 14;
    m.spectral_offset = 3;
    m.parameter_slot_count = 2;
    m.closure_index = 5;
    m.params[7] = 0.25f;
    m.surface_model_id = 9;
    // The flag decides which value lands in the shared word: the last argument (1) when true, the
    // material's closure_index (5) when false. The two differ so that a swap can't pass.
    const LidarMaterialRecord constant = pack_lidar_material(m, true, 1);
    const LidarMaterialRecord general = pack_lidar_material(m, false, 1);
    EXPECT_EQ(constant.policy_or_closure, 1);
    EXPECT_EQ(general.policy_or_closure, 5);
    // Apart from that one word both layouts must agree, with the unused words zeroed.
    for (const LidarMaterialRecord& r : {constant, general}) {
        EXPECT_EQ((std::vector<int>{r.type, r.spectral_offset, r.parameter_slot_count}), (std::vector<int>{14, 3, 2}));
        EXPECT_EQ(r.params[7], 0.25f);
        EXPECT_EQ(r.surface_model_id, 9u);
        EXPECT_THAT(r.unused, ElementsAre(0u, 0u, 0u));
    }
}

TEST(LidarProgram, PackedTablesStartAtMultiplesOf256) {
    // Each start is the end of the previous table rounded up to 256: 12 goes to 256, 256 + 256 is
    // already aligned at 512, and 512 + 4 goes to 768. The last size (300) moves nothing.
    EXPECT_THAT(lidar_table_offsets(std::array<VkDeviceSize, 4>{12, 256, 4, 300}), ElementsAre(0, 256, 512, 768));
    // A table of exactly 256 bytes adds no padding, and an empty last table still gets an offset.
    EXPECT_THAT(lidar_table_offsets(std::array<VkDeviceSize, 3>{256, 1, 0}), ElementsAre(0, 256, 512));
}

TEST(LidarProgram, WaveformBatchesStayWithinTheRangeAndAligned) {
    const struct {
        uint32_t pulses;
        VkDeviceSize pulse_bytes, limit, alignment;
        uint32_t batch;
    } cases[] = {
        {1000, 100, 100000, 64, 1000},  // all fit
        {1000, 100, 99999, 64, 992},    // 999 fit; batches start every 16 pulses (1600 bytes)
        {1000, 2668, 1 << 20, 16, 392},        // 393 fit; batches start every 4 pulses
        {1000, 2668, 1 << 20, 256, 384},       // every 64 pulses
        {70000, 2668, 134217728, 16, 50304},  // 128 MiB with the default window
    };
    for (const auto& c : cases) {
        // The batch is the largest count that fits the limit, then rounded down to a count whose
        // byte offsets are aligned. In the second row 99999 / 100 gives 999, and 16 * 62 gives
        // 992.
        const uint32_t batch = lidar_batch_pulses(c.pulses, c.pulse_bytes, c.limit, c.alignment);
        EXPECT_EQ(batch, c.batch) << c.pulse_bytes << " " << c.limit << " " << c.alignment;
        EXPECT_LE(batch * c.pulse_bytes, c.limit);
        // A batch that holds all the pulses starts at offset 0 and needs no rounding. Otherwise
        // the next batch starts at a multiple of this count, which must be aligned both for the
        // waveform bytes and for data of 16 bytes per pulse.
        if (batch < c.pulses) {
            EXPECT_EQ(batch * c.pulse_bytes % c.alignment, 0u);
            EXPECT_EQ(batch * 16 % c.alignment, 0u);
        }
    }
    EXPECT_THAT([] { lidar_batch_pulses(2, 1000, 999, 16); },
                ThrowsMessage<std::runtime_error>(
                    "Vulkan LiDAR waveform of one pulse exceeds the device's maxStorageBufferRange"));
    // One pulse fits, but no batch of aligned starts does.
    EXPECT_THROW(lidar_batch_pulses(100, 100, 300, 256), std::runtime_error);
}

// Six floats per record become eight per point. The first four are copied, two ones are inserted
// for return one of one, and the last two change places: 7, 12.5 in the record becomes 12.5, 7 in
// the point.
TEST(LidarReturns, DirectRecordsUnpackAsReturnOneOfOne) {
    LidarFloats points{9.0f};
    const float records[] = {1, 2, 3, 0.5f, 7, 12.5f, 4, 5, 6, 0.25f, 2, 1.5f};
    // A count of zero leaves the output alone even though the record array has data. The next call
    // appends after the existing 9 instead of replacing it.
    unpack_direct_lidar_returns(records, 0, points);
    EXPECT_THAT(points, ElementsAre(9.0f));
    unpack_direct_lidar_returns(records, 2, points);
    EXPECT_THAT(points, ElementsAre(9.0f, 1, 2, 3, 0.5f, 1, 1, 12.5f, 7, 4, 5, 6, 0.25f, 1, 1, 1.5f, 2));
}

TEST(LidarReturns, RecordsAreOrderedByPulseAndOnlyTheCountedOnes) {
    std::vector<float> records{1, 0, 0, 0, 5, 0, 2, 0, 0, 0, 1, 0, 3, 0, 0, 0, 3, 0, 8, 8, 8, 8, 0, 8};
    // The key is the fifth float of each six-float record. The keys 5, 1, 3 are sorted, while the
    // fourth record's key of 0 would come first if it were included.
    sort_direct_lidar_returns(records, 3);
    const std::vector<float> pulses{records[4], records[10], records[16], records[22]};
    EXPECT_THAT(pulses, ElementsAre(1, 3, 5, 0));  // the fourth record was not counted
    // Whole records move, not just their keys: the record with key 1 began with 2, and it is now
    // first.
    EXPECT_THAT(std::vector<float>(records.begin(), records.begin() + 2), ElementsAre(2, 0));
}

TEST(LidarReturns, TheCounterIsClampedToThePulses) {
    const struct {
        uint32_t counter;
        int32_t pulses, count;
    } cases[] = {{0, 3, 0}, {2, 3, 2}, {3, 3, 3}, {7, 3, 3}, {UINT32_MAX, 5, 5}};
    // UINT32_MAX must be compared as unsigned before it is narrowed, since as an int32_t it would
    // be -1 and slip under the limit.
    for (const auto& c : cases) EXPECT_EQ(lidar_return_count(c.counter, c.pulses), c.count) << c.counter;
}

TEST(BathymetricLidar, VulkanResultsBecomeTheRunnersError) {
    EXPECT_NO_THROW(throw_bathymetric_lidar_error(VK_SUCCESS, "vkCreateShaderModule"));
    // VK_INCOMPLETE is positive and not an error code in Vulkan, yet it must throw here as well.
    // The message carries the numeric result and the name of the call.
    const struct {
        VkResult code;
        std::string message;
    } cases[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY,
         "Vulkan bathymetric LiDAR: vkCreatePipelineLayout failed (-1). No fallback was performed."},
        {VK_INCOMPLETE, "Vulkan bathymetric LiDAR: vkCreatePipelineLayout failed (5). No fallback was performed."},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { throw_bathymetric_lidar_error(c.code, "vkCreatePipelineLayout"); },
                    ThrowsMessage<std::runtime_error>(c.message));
    }
}

TEST(BathymetricLidar, TheShaderFileIsCheckedBeforeUse) {
    const std::string path = ::testing::TempDir() + "/bathymetric.spv";
    const std::string missing = ::testing::TempDir() + "/no_such_kernel.spv";
    EXPECT_THAT([&] { load_bathymetric_lidar_shader(missing); },
                ThrowsMessage<std::runtime_error>("Vulkan bathymetric LiDAR shader is missing: " + missing +
                                                  ". No fallback was performed."));
    const std::string invalid = "Vulkan bathymetric LiDAR shader is invalid: " + path + ". No fallback was performed.";
    const std::vector<uint32_t> header{0x07230203u, 0x00010500u, 0u, 1u, 0u};
    // The rejected files each fail differently: 16 bytes are whole words but fewer than the five
    // of the header, 22 bytes are not a multiple of four, and 20 zero bytes have the right size
    // but the wrong content.
    const struct {
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(header.data()),
                              reinterpret_cast<const uint8_t*>(header.data()) + 20),
         true},
        {std::vector<uint8_t>(16, 0), false},
        {std::vector<uint8_t>(22, 0), false},
        {std::vector<uint8_t>(20, 0), false},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the loader opens the path. Opening it also truncates what the previous case
        // wrote.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        if (c.valid) {
            EXPECT_THAT(load_bathymetric_lidar_shader(path), ElementsAreArray(header));
        } else {
            EXPECT_THAT([&] { load_bathymetric_lidar_shader(path); }, ThrowsMessage<std::runtime_error>(invalid));
        }
    }
    std::remove(path.c_str());
}

using testing::kTraceShader;

// A Lambertian ground of reflectance 0.5 at z = 0 and a tilted quad over
// half of it, one band at 905 nm, with the compiler's constant record.
void build_ground(VulkanSceneManager& scene) {
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f, 0.2f});
    scene.primitive_inputs().set_thermal_mode(false, {905.0f});
    scene.add_material(14, 0, {}, 0, "surface.lambertian");
    scene.add_material(14, 1, {}, 0, "surface.lambertian");
    scene.add_mesh({{-50, -50, 0}, {50, -50, 0}, {-50, 50, 0}, {50, 50, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    // The quad covers x from 0 to 50 and rises from z = 2 to z = 4, so pulses coming straight down
    // at x > 0 meet it before the ground.
    scene.add_mesh({{0, -50, 2}, {50, -50, 4}, {0, 50, 2}, {50, 50, 4}}, {}, {{0, 1, 2}, {1, 3, 2}}, 1, {});
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
    scene.build();
}

class LidarDeviceTest : public testing::DeviceTest {};

TEST_F(LidarDeviceTest, WaveformBatchesGiveTheResultOfOneDispatch) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    build_ground(scene);
    const int32_t n = 150;
    std::vector<float> origins, directions;
    for (int32_t i = 0; i < n; ++i) {
        // x runs from -20 to 24.7, so the pulses up to i = 66 fall on the bare ground and the
        // later ones on the quad. Both surfaces therefore appear in the batched comparison.
        origins.insert(origins.end(), {-20.0f + 0.3f * i, 0.5f * (i % 7), 12.0f});
        directions.insert(directions.end(), {0.0f, 0.0f, -1.0f});
    }
    const std::vector<double> times(n, 0.0);
    // The scene is captured by reference, so a second call uses the same inputs and picks up
    // whatever range limit is set by then.
    const auto run = [&] {
        LidarResult r;
        scene.simulate_lidar(r, origins, directions, times, n, 0.001f, 3, 1.0f, 0.1f, 0.15f, 0.0f, 20.0f, 1, 4.0f,
                             1e-8f, 5, false);
        return r;
    };
    const LidarResult whole = run();
    // 134 bins of 4 bytes: batches of at most 40 pulses.
    scene.set_lidar_range_limit(134 * 4 * 40);
    const LidarResult batched = run();
    // A wrong size ends the test here, before the contents are compared.
    ASSERT_EQ(whole.waveform.size(), size_t{n} * 134);
    // Equality is exact, with no tolerance: splitting the pulses must not change a single bin.
    EXPECT_EQ(std::vector<float>(batched.waveform.begin(), batched.waveform.end()),
              std::vector<float>(whole.waveform.begin(), whole.waveform.end()));
    EXPECT_EQ(batched.points, whole.points);
    // Without this, two runs that both returned nothing would agree and the test would pass.
    EXPECT_GT(whole.num_returns, 0);
}

}  // namespace
}  // namespace orvik::vulkan
