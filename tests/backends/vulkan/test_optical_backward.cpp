// The host side of the backward optical image that needs no device: program
// choice and identity, batching of passes and submits, the standard error,
// the output range check and the folded wavefront grids.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "backends/vulkan/transport/optical_backward.h"
#include "core/field_program.h"
#include "tests/support/expect_error.h"

namespace orvik::vulkan {
namespace {

using backend::kFieldKindConstant;
using backend::kFieldKindSampled;
using backend::kFieldKindState;
using backend::kFieldWorkflowLidar;
using backend::kFieldWorkflowOpticalSurface;
using backend::kFieldWorkflowThermalSurface;

TEST(OpticalProgramTest, FilesAndIdentitiesFollowTheSceneAndProfile) {
    const struct {
        OpticalProgramChoice choice;
        const char* file;
        const char* entry;
        const char* identity;
    } cases[] = {
        {{false, true, false, kFieldWorkflowOpticalSurface, kFieldKindConstant, false},
         "backward_optical_constant.spv",
         "backwardOptical",
         "backward_optical_constant"},
        {{false, true, false, kFieldWorkflowThermalSurface, kFieldKindConstant, false},
         "backward_optical_thermal_constant.spv",
         "backwardOptical",
         "backward_optical_thermal_constant"},
        {{false, false, true, kFieldWorkflowOpticalSurface, kFieldKindSampled, false},
         "backward_optical_sampled.spv",
         "backwardOptical",
         "backward_optical_sampled"},
        {{false, false, false, kFieldWorkflowThermalSurface, 2, false},
         "backward_optical_thermal.spv",
         "backwardOptical",
         "backward_optical_thermal"},
        {{false, false, false, kFieldWorkflowOpticalSurface, kFieldKindState, false},
         "backward_optical_state.spv",
         "backwardOptical",
         "backward_optical_state"},
        {{true, false, false, kFieldWorkflowOpticalSurface, kFieldKindSampled, false},
         "backward_optical_turbid_reflected_sampled.spv",
         "backwardOpticalTurbid",
         "backward_optical_turbid_reflected_sampled"},
        {{true, false, false, kFieldWorkflowThermalSurface, kFieldKindConstant, false},
         "backward_optical_turbid.spv",
         "backwardOpticalTurbid",
         "backward_optical_turbid"},
        // A homogeneous medium wins over everything; without a medium
        // index table the run is not turbid.
        {{true, false, false, kFieldWorkflowOpticalSurface, kFieldKindConstant, true},
         "backward_optical_homogeneous.spv",
         "backwardOpticalTurbid",
         "backward_optical_homogeneous"},
        {{false, true, false, kFieldWorkflowOpticalSurface, kFieldKindConstant, true},
         "backward_optical_homogeneous.spv",
         "backwardOptical",
         "backward_optical_homogeneous"},
    };
    for (const auto& c : cases) {
        const OpticalProgram program = select_optical_program(c.choice);
        EXPECT_STREQ(program.file, c.file);
        EXPECT_STREQ(program.entry, c.entry);
        EXPECT_EQ(optical_identity_name(c.choice), c.identity);
    }
}

TEST(OpticalProgramTest, AmbiguousProfilesAndOtherWorkflowsAreRefusedInOrder) {
    test::expect_error<std::invalid_argument>(
        [&] { select_optical_program({false, true, true, kFieldWorkflowLidar, kFieldKindState, false}); },
        "Vulkan optical pipeline profile is ambiguous");
    test::expect_error<std::invalid_argument>(
        [&] { select_optical_program({false, true, false, kFieldWorkflowLidar, kFieldKindState, false}); },
        "Vulkan StateField pipeline profile is ambiguous");
    test::expect_error<std::runtime_error>(
        [&] { select_optical_program({false, true, false, kFieldWorkflowLidar, kFieldKindConstant, false}); },
        "Field program requirement mismatch: Vulkan backward surface pipeline received workflow 'lidar'. "
        "No fallback was performed.");
    test::expect_error<std::invalid_argument>(
        [&] { select_optical_program({true, true, false, kFieldWorkflowOpticalSurface, kFieldKindConstant, false}); },
        "Vulkan Turbid optical pipeline has no surface-only profile");
}

TEST(OpticalBatchTest, PassesBandGroupsAndRowsPerSubmit) {
    const struct {
        int spp, bands, width, height;
        BackwardBatchPlan plan;
    } cases[] = {
        {20, 2, 32, 32, {16, 1, 32}},
        {1, 8, 1024, 1024, {1, 2, 1024}},
        {16, 5, 512, 512, {16, 2, 256}},  // 4,194,304 / (16 x 2 x 512) = 256 rows
        // S x G x width above 4,194,304: one row a submit, never less.
        {16, 4, 300000, 3, {16, 1, 1}},
        {16, 16, 70000, 2, {16, 4, 1}},
    };
    for (const auto& c : cases) {
        const BackwardBatchPlan plan = plan_backward_batches(c.spp, c.bands, c.width, c.height);
        EXPECT_EQ(plan.pass_samples, c.plan.pass_samples);
        EXPECT_EQ(plan.band_groups, c.plan.band_groups);
        EXPECT_EQ(plan.rows_per_submit, c.plan.rows_per_submit);
    }
}

// 4,194,304 path states of 32 bytes are 128 MiB: a device whose range is
// one byte short takes one row less a submit.
TEST(OpticalBatchTest, WavefrontRowsStayWithinTheStorageRange) {
    const BackwardBatchPlan plan = plan_backward_batches(16, 4, 1024, 1024);
    ASSERT_EQ(plan.rows_per_submit, 256);
    EXPECT_EQ(rows_within_range(plan, 1024, 32, 1u << 27), 256);
    EXPECT_EQ(rows_within_range(plan, 1024, 32, (1u << 27) - 1), 255);
    EXPECT_EQ(rows_within_range(plan, 1024, 32, 1000), 1);
}

TEST(OpticalBatchTest, StandardErrorOfThePixelMean) {
    EXPECT_EQ(pixel_standard_error(5.0f, 1), 0.0f);
    EXPECT_EQ(pixel_standard_error(-1.0f, 4), 0.0f);
    EXPECT_FLOAT_EQ(pixel_standard_error(12.0f, 4), std::sqrt(1.0f));
}

// Before anything is uploaded, an output a descriptor could not span is
// refused by name: the event planes of 1024 x 1024 x 8 bands are 128 MiB.
TEST(OpticalBatchTest, OutputsPastTheStorageRangeAreRefusedByName) {
    // A device whose range stops one byte short of 128 MiB.
    constexpr uint32_t kLimit = (1u << 27) - 1;
    check_output_range("radiance", kLimit, kLimit);
    test::expect_error<std::runtime_error>(
        [&] { check_output_range("event_aov", 4ull * 1024 * 1024 * 8 * 4, kLimit); },
        "Vulkan: event_aov output of 134217728 bytes is above the device's maxStorageBufferRange of "
        "134217727 bytes");
}

// A wavefront stage over 2048 x 2048 pixels and 4 bands is 262,144
// workgroups: folded into y, x stays within 65,535.
TEST(OpticalBatchTest, WavefrontGridsFoldPastTheGroupLimit) {
    for (uint64_t items : {uint64_t{64}, uint64_t{4194304}, uint64_t{2048} * 2048 * 4, uint64_t{65536} * 64 + 1}) {
        const DispatchGrid grid = wavefront_grid(items);
        const uint64_t groups = (items + 63) / 64;
        EXPECT_LE(grid.x, 65535u);
        EXPECT_GE(uint64_t{grid.x} * grid.y, groups);
        EXPECT_LT(uint64_t{grid.x} * (grid.y - 1), groups);
    }
}

}  // namespace
}  // namespace orvik::vulkan
