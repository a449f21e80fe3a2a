// The push block of the leaf reverse transfer as the program reads it: word
// by word, the sun made unit and the grid's width where the program forms
// its linear workgroup.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"

namespace orvik::vulkan {
namespace {

struct Words {
    uint32_t w[21];
    float f(int i) const {
        float v;
        std::memcpy(&v, &w[i], sizeof v);
        return v;
    }
};

Words push_words(const TurbidLeafRrtPushConstants& push) {
    static_assert(sizeof(TurbidLeafRrtPushConstants) == sizeof(Words));
    Words words;
    std::memcpy(&words, &push, sizeof push);
    return words;
}

TEST(TurbidLeafRrtPush, PacksEachWordWhereTheProgramReadsIt) {
    SceneTables tables;
    tables.material_count = 5;
    tables.spectral_param_count = 12;
    tables.repetition.num_repetitions = -1;  // not repeating: pushed as 0
    tables.repetition.scene_x_size = 10.0f;
    tables.repetition.scene_y_size = 20.0f;
    tables.bounds_min = {1.0f, 2.0f, -3.0f};
    tables.bounds_max = {4.0f, 5.0f, 30.0f};
    TurbidLeafRrtDispatch dispatch;
    dispatch.n_samples = 7;
    dispatch.n_bands = 3;
    dispatch.rays_per_sample = 64;
    dispatch.max_depth = 8;
    dispatch.n_media = 2;
    dispatch.sky_table_count = 3 * 512;
    dispatch.sun_dir[0] = 0.0f;
    dispatch.sun_dir[1] = 0.0f;
    dispatch.sun_dir[2] = 2.0f;
    dispatch.thermal_mode = true;
    const DispatchGrid grid = dispatch_grid(workgroup_count(7u * 3u * 64u, LEAF_RRT_GROUP));
    const Words words = push_words(turbid_leaf_rrt_push(dispatch, tables, grid.x));
    const uint32_t expected[8] = {7, 3, 64, 8, 2, 5, 3 * 512, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words.w[i], expected[i]) << "word " << i;
    // (0, 0, 2) goes out as the unit (0, 0, 1).
    EXPECT_EQ(words.f(8), 0.0f);
    EXPECT_EQ(words.f(9), 0.0f);
    EXPECT_EQ(words.f(10), 1.0f);
    EXPECT_EQ(words.w[11], grid.x);
    EXPECT_EQ(words.w[12], 1u);
    EXPECT_EQ(words.w[13], 0u);
    EXPECT_EQ(words.w[14], 0u);
    EXPECT_EQ(words.w[15], 12u);
    EXPECT_EQ(words.f(16), 10.0f);
    EXPECT_EQ(words.f(17), 20.0f);
    // A call's first pass starts at ray 0.
    EXPECT_EQ(words.w[18], 0u);
    // The scene's heights, which bound the walls its rays wrap through.
    EXPECT_EQ(words.f(19), -3.0f);
    EXPECT_EQ(words.f(20), 30.0f);
}

TEST(TurbidLeafRrtPush, TheGridWidthLandsInWordElevenAtAnySize) {
    const struct {
        uint64_t rays;
        uint32_t x, y;
    } cases[] = {{1, 1, 1}, {64, 1, 1}, {65, 2, 1}, {64ull * 65535, 65535, 1}, {64ull * 65536, 65535, 2}};
    SceneTables tables;
    for (const auto& c : cases) {
        TurbidLeafRrtDispatch dispatch;
        const DispatchGrid grid = dispatch_grid(workgroup_count(c.rays, LEAF_RRT_GROUP));
        EXPECT_EQ(grid.x, c.x) << c.rays;
        EXPECT_EQ(grid.y, c.y) << c.rays;
        const Words words = push_words(turbid_leaf_rrt_push(dispatch, tables, grid.x));
        EXPECT_EQ(words.w[11], c.x) << c.rays;
        EXPECT_EQ(words.w[7], 0u);  // no directional sky
    }
}

}  // namespace
}  // namespace orvik::vulkan
