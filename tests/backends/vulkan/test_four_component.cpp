// The four-component imager's host side: its dispatch grid, its push block
// from the scene tables, and the GLSL twin of the class and label rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/shading/four_component_class.h"
#include "backends/vulkan/transport/four_component.h"
#include "tests/backends/vulkan/twins/four_component_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// Each count is the image side divided by 8 and rounded up, so a partly covered tile still gets a
// workgroup: 9 gives 2 and 17 gives 3. A zero width gives zero groups in x while the height of 10
// still gives 2 in y; a dispatch with a zero count runs no invocation.
TEST(FourComponentGrid, CoversTheImageWithEightByEightTiles) {
    const struct {
        int32_t width, height;
        uint32_t x, y;
    } cases[] = {{9, 9, 2, 2}, {8, 8, 1, 1}, {1, 17, 1, 3}, {64, 64, 8, 8}, {0, 10, 0, 2}};
    for (const auto& c : cases) {
        const DispatchGrid grid = four_component_grid(c.width, c.height);
        EXPECT_EQ(grid.x, c.x) << c.width << " x " << c.height;
        EXPECT_EQ(grid.y, c.y) << c.width << " x " << c.height;
        EXPECT_EQ(grid.z, 1u);
    }
}

TEST(FourComponentPush, CarriesTheSensorSunRepetitionAndSceneTop) {
    SceneTables tables;
    for (int k = 0; k < 16; ++k) tables.sensor.cam_xform[k] = static_cast<float>(k + 1);
    tables.sensor.width = 9;
    tables.sensor.height = 7;
    tables.sensor.ortho_width = 2.5f;
    tables.sensor.ortho_height = 1.5f;
    tables.emitter.direction[0] = 0.6f;
    tables.emitter.direction[1] = 0.0f;
    tables.emitter.direction[2] = 0.8f;
    tables.repetition.num_repetitions = -3;  // not repeated
    tables.repetition.scene_x_size = 10.0f;
    tables.repetition.scene_y_size = 20.0f;
    tables.bounds_max = {1.0f, 2.0f, 4.5f};
    const FourComponentPushConstants push = four_component_push(tables, 8, 2);
    // The sixteen matrix entries hold the distinct values 1 to 16, so a shifted or transposed copy
    // shows here. The push is checked for the first twelve.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(push.camera[k], static_cast<float>(k + 1));
    EXPECT_EQ(push.sun_x, 0.6f);
    EXPECT_EQ(push.sun_z, 0.8f);
    EXPECT_EQ(push.width, 9);
    EXPECT_EQ(push.height, 7);
    EXPECT_EQ(push.num_samples, 8);
    // A fresh push describes one pass over the whole request: it starts at sample 0 and its pass
    // length equals the 8 samples asked for.
    EXPECT_EQ(push.first_sample, 0);
    EXPECT_EQ(push.pass_samples, 8);
    EXPECT_EQ(push.terrain_instance_id, 2);
    EXPECT_EQ(push.ortho_width, 2.5f);
    EXPECT_EQ(push.ortho_height, 1.5f);
    // The negative repetition count arrives as 0, not as -3, while the scene size is still copied.
    EXPECT_EQ(push.num_repetitions, 0);
    EXPECT_EQ(push.scene_x_size, 10.0f);
    EXPECT_EQ(push.scene_top, 4.5f);
}

// The cases fit a budget of 65536 samples per dispatch, shared over the pixels: 4096 pixels get 16
// each and 16 pixels get 4096. With 2^20 pixels the share falls below one and is raised to 1, as a
// pass of 0 samples would never advance. A smaller request caps the share (3 pixels, 1 sample),
// and 0 pixels give the whole request of 8.
TEST(FourComponentPasses, BoundTheSamplesOfOneDispatch) {
    const struct {
        uint64_t pixels;
        int32_t num_samples, pass_samples;
    } cases[] = {{64 * 64, 16, 16}, {64 * 64, 64, 16},         {16, 2147483647, 4096},
                 {0, 8, 8},         {uint64_t{1} << 20, 8, 1}, {3, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(four_component_pass_samples(c.pixels, c.num_samples), c.pass_samples)
            << c.pixels << " pixels, " << c.num_samples << " samples";
    }
}

TEST_F(TwinTest, FourComponentClassAndLabelRuleMatchTheHost) {
    // Every class alone, ties (the earlier class wins), no hits, misses that
    // lower every fraction, and sample counts of 0 and below.
    const std::vector<std::pair<glsl::ivec4, int32_t>> counts{
        {{8, 0, 0, 0}, 8},  {{0, 8, 0, 0}, 8},  {{0, 0, 8, 0}, 8},  {{0, 0, 0, 8}, 8}, {{3, 3, 0, 0}, 8},
        {{0, 2, 2, 2}, 8},  {{0, 0, 0, 0}, 8},  {{1, 0, 0, 2}, 64}, {{5, 0, 0, 0}, 0}, {{5, 0, 0, 0}, -1},
        {{1, 2, 3, 4}, 10}, {{7, 1, 7, 1}, 16}, {{0, 0, 1, 0}, 1},  {{2, 9, 9, 1}, 21}};
    std::vector<FourComponentCase> cases;
    for (const auto& [c, n] : counts) {
        // The low and the high bit of side fill the two flags, so each of the 14 count rows runs
        // with all four soil and shaded combinations, 56 cases in one run.
        for (uint32_t side = 0; side < 4; ++side) cases.push_back({c, n, side & 1u, side >> 1, 0});
    }
    const auto device = run_twin<FourComponentClassResult>(*context, twin_program("twin_four_component_class"), cases);
    TwinComparison cmp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const FourComponentCase& c = cases[i];
        // The order x, y, z, w stands for sunlit soil, sunlit leaf, shaded soil, shaded leaf on
        // both sides; the host rule takes it as a plain array.
        const int32_t host_counts[4] = {c.counts.x, c.counts.y, c.counts.z, c.counts.w};
        float fractions[4];
        const uint8_t label = classify_four_component_pixel(host_counts, c.num_samples, fractions);
        cmp.exact("label", i, device[i].label, uint32_t{label});
        cmp.bits("sunlit soil fraction", i, device[i].fractions.x, fractions[0]);
        cmp.bits("sunlit leaf fraction", i, device[i].fractions.y, fractions[1]);
        cmp.bits("shaded soil fraction", i, device[i].fractions.z, fractions[2]);
        cmp.bits("shaded leaf fraction", i, device[i].fractions.w, fractions[3]);
        cmp.exact("class", i, device[i].hit_class, four_component_class(c.soil != 0, c.shaded != 0));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
