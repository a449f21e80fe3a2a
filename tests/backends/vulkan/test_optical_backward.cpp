// The host side of the backward optical image that needs no device: program
// choice and identity, batching of passes and submits, the standard error,
// the output range check, the folded wavefront grids and the merge of
// several resident Turbid observation fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/transport/optical_backward.h"
#include "backends/vulkan/transport/optical_observation.h"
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

// A field of one owner whose cells hang in a chain below the root, the
// owner's box from x0 to x0 + 1.
turbid::TurbidField chain_field(uint32_t cells, float x0) {
    turbid::TurbidField field;
    for (uint32_t c = 0; c < cells; ++c) {
        turbid::TurbidFieldCell cell;
        cell.parent = c == 0 ? turbid::kTurbidFieldNoParent : c - 1;
        cell.depth = c;
        field.cells.push_back(cell);
    }
    field.owner_bounds = {{{x0, 0.0f, 0.0f}, {x0 + 1.0f, 1.0f, 1.0f}}};
    field.owner_cell_offsets = {0, cells};
    return field;
}

ObservationMergePart part_of(const turbid::TurbidField& field, uint32_t bands, std::vector<int32_t> instances) {
    return {&field, static_cast<uint32_t>(field.cells.size()), 1, bands, std::move(instances)};
}

// Fields of 10 and 20 cells, 3 bands, over 4 instances: the second field's
// parents, owner and cell range move by the first's 10 cells and 1 owner,
// its bins land at byte 10,240 and its sources at 3 x 1,280; the instance
// maps join, the second's owners raised by one.
TEST(ObservationMergeTest, TheSecondFieldMovesByTheCellsAndOwnersBeforeIt) {
    const turbid::TurbidField first = chain_field(10, 0.0f);
    const turbid::TurbidField second = chain_field(20, 2.0f);
    const std::vector<ObservationMergePart> parts = {part_of(first, 3, {0, -1, -1, -1}),
                                                     part_of(second, 3, {-1, -1, 0, -1})};
    const ObservationMergePlan plan = plan_observation_merge(parts, 4, std::numeric_limits<uint32_t>::max());
    ASSERT_EQ(plan.cells.size(), 30u);
    EXPECT_EQ(plan.cells[0].parent, turbid::kTurbidFieldNoParent);
    EXPECT_EQ(plan.cells[9].parent, 8u);
    EXPECT_EQ(plan.cells[10].parent, turbid::kTurbidFieldNoParent);
    EXPECT_EQ(plan.cells[11].parent, 10u);
    EXPECT_EQ(plan.cells[29].parent, 28u);
    EXPECT_EQ(plan.cells[29].owner, 1u);
    ASSERT_EQ(plan.bounds.size(), 2u);
    EXPECT_EQ(std::vector<float>({plan.bounds[1].first_cell, plan.bounds[1].end_cell, plan.bounds[1].min[0]}),
              std::vector<float>({10.0f, 30.0f, 2.0f}));
    EXPECT_EQ(plan.instance_map, (std::vector<int32_t>{0, -1, 1, -1}));
    ASSERT_EQ(plan.bin_copies.size(), 2u);
    EXPECT_EQ(
        std::vector<uint64_t>({plan.bin_copies[1].srcOffset, plan.bin_copies[1].dstOffset, plan.bin_copies[1].size}),
        std::vector<uint64_t>({0, 10240, 20 * 1024}));
    EXPECT_EQ(std::vector<uint64_t>({plan.source_copies[0].dstOffset, plan.source_copies[0].size,
                                     plan.source_copies[1].dstOffset, plan.source_copies[1].size}),
              std::vector<uint64_t>({0, 3 * 10 * 128, 3 * 1280, 3 * 20 * 128}));
    EXPECT_EQ(std::vector<uint64_t>({plan.bin_bytes, plan.source_bytes, plan.cell_count, plan.owner_count,
                                     plan.instance_count, plan.bands}),
              std::vector<uint64_t>({30 * 1024, 3 * 30 * 128, 30, 2, 4, 3}));
}

// What a merge refuses, before it builds anything: other band counts, a
// table that one descriptor could not span (named with its size), and one
// instance in two fields.
TEST(ObservationMergeTest, BandsRangesAndSharedInstancesAreRefused) {
    const turbid::TurbidField first = chain_field(10, 0.0f);
    const turbid::TurbidField second = chain_field(20, 2.0f);
    const auto merge = [&](uint32_t second_bands, std::vector<int32_t> second_map, uint64_t limit) {
        const std::vector<ObservationMergePart> parts = {part_of(first, 3, {0, -1}),
                                                         part_of(second, second_bands, std::move(second_map))};
        return test::outcome([&] { plan_observation_merge(parts, 2, limit); });
    };
    const uint64_t wide = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(merge(2, {-1, 0}, wide),
              "runtime: Resident Turbid observation domains have mismatched spectral bands. No fallback was "
              "performed.");
    // The bins of 30 cells are 30,720 bytes, the sources 11,520.
    EXPECT_EQ(merge(3, {-1, 0}, 30719),
              "runtime: Vulkan merged Turbid observation bins of 30720 bytes exceeds native device indexing");
    EXPECT_EQ(merge(3, {-1, 0}, 30720), test::kOk);
    EXPECT_EQ(merge(3, {0, -1}, wide),
              "runtime: A backend instance belongs to multiple resident Turbid observation domains");
}

}  // namespace
}  // namespace orvik::vulkan
