// The Turbid field kernels: the twins of the cell functions and the sort
// pairs against the C++, the recorded schedule, the host checks of the
// assembly on synthetic device arrays, and the device assembly, lookup and
// thermal source against the host field build on the same domain and state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <array>
#include <vector>

#include "core/device/turbid_field_sort.h"
#include "core/shading/pcg32.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/turbid/turbid_field_kernels.h"
#include "tests/backends/vulkan/twins/turbid_field_twin_records.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/domain_registry.h"
#include "turbid/field_lookup.h"
#include "turbid/field_spectral_sources.h"
#include "turbid/state.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using testing::kInf;
using testing::kNaN;
using testing::run_twin;
using testing::TwinTest;
using testing::v4;

// Path of a program the kernels themselves run; the twin programs are found through
// testing::twin_program instead.
std::string field_program(const std::string& name) { return std::string(ORVIK_SPIRV_DIR) + "/" + name + ".spv"; }

// ---------------------------------------------------------------- twins

TEST_F(TwinTest, TurbidFieldCellFunctionsMatchTheHost) {
    // The fixed seed and stream repeat the same cases from run to run. The draws are shared by the
    // normals, the points and the sort steps, so adding one draw shifts all the cases after it.
    Pcg32 draw;
    draw.seed(79, 1);
    struct Box {
        Vec3f lo, hi;
    };
    // An ordinary box, a flat one, one with awkward extents, an infinite one.
    const Box boxes[] = {{{0, 0, 0}, {1, 1, 1}},
                         {{-2.5f, 1.0f, 3.0f}, {7.25f, 1.0f, 3.1f}},
                         {{0.1f, -0.3f, 1e-3f}, {0.7f, 0.3f, 3e-3f}},
                         {{-kInf, 0, 0}, {kInf, 1, 1}}};
    // Ten edge normals come first: the axes, zero, NaN, infinity, and negative zeros beside a -1,
    // where a sign test and a comparison with zero can disagree. With the 60 random ones below the
    // list has 70 entries.
    std::vector<Vec3f> normals = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},    {0, 1, 0},    {-1, 0, 0},
                                  {0, -1, 0}, {0, 0, 0},  {kNaN, 0, 1}, {kInf, 0, 0}, {-0.0f, -0.0f, -1}};
    for (int k = 0; k < 60; ++k) normals.push_back(testing::unit_vector(draw.next_float(), draw.next_float()));
    std::vector<TurbidFieldCase> cases;
    for (const Box& box : boxes) {
        std::vector<Vec3f> points = {box.lo, box.hi, {kNaN, 0.5f, 0.5f}, {kInf, -kInf, 0.5f}};
        // Exact grid planes and their neighbours, where a float quotient
        // could land in the other cell.
        for (int q : {1, 3, 255, 512, 1000, 1023}) {
            // A tree of depth 10 has 1024 cells along an axis, so q / 1024 is a cell face at the
            // finest depth and q = 512 is already one at the first split. In the infinite box x
            // becomes -inf + inf, which is NaN, so that box adds NaN points as well.
            Vec3f p;
            for (int axis = 0; axis < 3; ++axis) {
                const float lo = (&box.lo.x)[axis];
                const float hi = (&box.hi.x)[axis];
                (&p.x)[axis] = lo + (hi - lo) * float(q) / 1024.0f;
            }
            points.push_back(p);
            // One float up in x and one float down in y, so both sides of a face are tried. In the
            // unit box with q = 1, the y just below 1/1024 belongs to cell 0 and not to cell 1.
            points.push_back({std::nextafter(p.x, kInf), std::nextafter(p.y, -kInf), p.z});
        }
        // Points run from a tenth of the extent below the box to a tenth above it, -0.1 to 1.1 in
        // the unit box, so some lie outside. An infinite bound is replaced by -10 or 10 to keep
        // the draw finite. The flat box has no extent in y, so its points stay on the plane.
        for (int k = 0; k < 40; ++k) {
            Vec3f p;
            for (int axis = 0; axis < 3; ++axis) {
                const float lo = std::isfinite((&box.lo.x)[axis]) ? (&box.lo.x)[axis] : -10.0f;
                const float hi = std::isfinite((&box.hi.x)[axis]) ? (&box.hi.x)[axis] : 10.0f;
                (&p.x)[axis] = lo - 0.1f * (hi - lo) + 1.2f * (hi - lo) * draw.next_float();
            }
            points.push_back(p);
        }
        for (size_t k = 0; k < points.size(); ++k) {
            TurbidFieldCase c{};
            c.point = v4(points[k]);
            c.bounds_min = v4(box.lo);
            c.bounds_max = v4(box.hi);
            // The running case count picks the normal with period 70 and the level with period 11.
            // The periods share no factor, so the 224 cases (four boxes of 56 points) never repeat
            // a pairing of the two, and the levels cover 0 to 10.
            c.normal = v4(normals[(cases.size()) % normals.size()]);
            c.levels = static_cast<uint32_t>(cases.size() % 11);
            c.pair = draw.next_u32() % 512;
            const uint32_t block_log2 = 1 + draw.next_u32() % 10;
            // The second argument stays below block_log2, which is 1 to 10, so the step drawn is
            // one that a sort of up to 1024 entries can contain.
            c.step = turbid_field_sort_step(block_log2, draw.next_u32() % block_log2);
            cases.push_back(c);
        }
    }
    const auto device = run_twin<TurbidFieldResult>(*context, testing::twin_program("twin_turbid_field"), cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const TurbidFieldCase& c = cases[i];
        const float point[3] = {c.point.x, c.point.y, c.point.z};
        const turbid::TurbidFieldBounds bounds{{c.bounds_min.x, c.bounds_min.y, c.bounds_min.z},
                                               {c.bounds_max.x, c.bounds_max.y, c.bounds_max.z}};
        // The code is an integer, so there is no tolerance: a point that lands one cell off on the
        // device fails. Points outside the box, NaN and infinity must be treated alike on both
        // sides as well.
        EXPECT_EQ(device[i].code, turbid::morton_code_in_bounds(point, bounds, c.levels))
            << "case " << i << " point " << point[0] << " " << point[1] << " " << point[2];
        const float normal[3] = {c.normal.x, c.normal.y, c.normal.z};
        // The host throws for a normal it cannot bin, which leaves this value standing. The device
        // cannot throw, so it must return the same value for the same normals.
        uint32_t bin = 0xFFFFFFFFu;
        try {
            bin = turbid::turbid_field_orientation_bin(normal);
        } catch (const std::invalid_argument&) {
        }
        EXPECT_EQ(device[i].bin, bin) << "case " << i << " normal " << normal[0] << " " << normal[1] << " "
                                      << normal[2];
        const TurbidFieldSortPair pair = turbid_field_sort_pair(c.pair, c.step);
        EXPECT_EQ(device[i].low, pair.low) << "case " << i;
        EXPECT_EQ(device[i].high, pair.high) << "case " << i;
    }
}

// ---------------------------------------------------------------- schedule

TurbidFieldAssemblyInput planned_input(const std::vector<uint64_t>& offsets, uint32_t capacity = 10) {
    // Planning needs the counts and offsets alone, so no buffer is set. The offsets have one entry
    // more than there are owners and end at the sample count; {0, 0, 5, 6} means three owners and
    // six samples. The list must not be empty.
    TurbidFieldAssemblyInput input;
    input.host_owner_offsets = offsets;
    input.sample_count = static_cast<uint32_t>(offsets.back());
    input.owner_count = static_cast<uint32_t>(offsets.size() - 1);
    input.cell_capacity = capacity;
    return input;
}

// Keeps the order of the plan, so an index into the result is the order in which that pass is
// recorded.
std::vector<TurbidFieldDispatch> of_pass(const std::vector<TurbidFieldDispatch>& plan, uint32_t pass) {
    std::vector<TurbidFieldDispatch> found;
    for (const TurbidFieldDispatch& d : plan) {
        if (d.push.pass == pass) found.push_back(d);
    }
    return found;
}

// The sort length is rounded up to a power of two, 2^k, and takes k(k + 1)/2 steps: 5 samples
// become 8, so k = 3 and there are 6 steps. The scan doubles its distance until it covers all the
// samples. Both grow slowly with the sample count, which is what the last case checks.
TEST(TurbidFieldSchedule, RecordsLogSquaredSortStepsPerOwnerAndALogScan) {
    // Owners of 0, 5 and 1 samples: only the second sorts, in 6 steps of one
    // workgroup (4 pairs), each naming the owner, its first sample and count.
    const std::vector<uint64_t> offsets{0, 0, 5, 6};
    const std::vector<TurbidFieldDispatch> plan = plan_turbid_field_topology(planned_input(offsets, 3));
    const auto sorts = of_pass(plan, TURBID_FIELD_PASS_SORT);
    ASSERT_EQ(sorts.size(), 6u);
    for (const TurbidFieldDispatch& d : sorts) {
        EXPECT_EQ(d.workgroups, 1u);
        // This push field has two uses: a sort step reads it as the owner's index, a scan step as
        // the word it reads from. Here it is owner 1.
        EXPECT_EQ(d.push.owner_or_ping_pong, 1u);
        EXPECT_EQ(d.push.owner_first_sample, 0u);
        EXPECT_EQ(d.push.owner_sample_count, 5u);
    }
    // Six samples scan at distances 1, 2, 4; the owner pass reads word 1.
    const auto scans = of_pass(plan, TURBID_FIELD_PASS_SCAN);
    ASSERT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[2].push.step_or_distance, 4u);
    // The scan alternates between two words, reading 0, 1 and 0 over its three steps. The last
    // step therefore writes word 1, which is where the owner pass must look.
    EXPECT_EQ(scans[2].push.owner_or_ping_pong, 0u);
    EXPECT_EQ(plan.front().push.pass, TURBID_FIELD_PASS_KEYS);
    EXPECT_EQ(plan.back().push.pass, TURBID_FIELD_PASS_OWNERS);
    EXPECT_EQ(plan.back().push.owner_or_ping_pong, 1u);
    // Clearing and binning are not planned yet: they depend on how many cells the tree uses, which
    // plan_turbid_field_fill is given later.
    EXPECT_TRUE(of_pass(plan, TURBID_FIELD_PASS_CLEAR).empty());
    EXPECT_TRUE(of_pass(plan, TURBID_FIELD_PASS_BINS).empty());

    // One sample: no sort and no scan.
    const auto single = plan_turbid_field_topology(planned_input({0, 1}));
    EXPECT_TRUE(of_pass(single, TURBID_FIELD_PASS_SORT).empty());
    EXPECT_TRUE(of_pass(single, TURBID_FIELD_PASS_SCAN).empty());
    EXPECT_EQ(single.size(), 3u);

    // A million-sample owner: 210 sort steps (not a million), 20 scan steps.
    const auto large = plan_turbid_field_topology(planned_input({0, 1000000}));
    // 1,000,000 rounds up to 2^20, so there are 20 * 21 / 2 = 210 steps. Each compares 2^19 pairs,
    // and 4096 workgroups means 128 pairs in a group.
    EXPECT_EQ(of_pass(large, TURBID_FIELD_PASS_SORT).size(), 210u);
    EXPECT_EQ(of_pass(large, TURBID_FIELD_PASS_SORT)[0].workgroups, 4096u);
    EXPECT_EQ(of_pass(large, TURBID_FIELD_PASS_SCAN).size(), 20u);
}

// The fill covers the cells the tree uses, however large the capacity, and
// keeps the owner pass's scan word for the cell pass.
TEST(TurbidFieldSchedule, FillsOnlyTheUsedCells) {
    // The fill starts from the last dispatch of the topology plan, the owner pass, and takes its
    // push values over. The capacity is set huge on purpose: if the dispatches were sized by it
    // and not by the used cells, the group counts below would be far off.
    const std::vector<uint64_t> offsets{0, 0, 5, 6};
    const TurbidFieldDispatch owners = plan_turbid_field_topology(planned_input(offsets, 134217727)).back();
    struct Row {
        uint32_t cells, bin_groups;
    };
    // Clear and bin dispatches take one workgroup for every four cells, rounded up, which is 128
    // bins a group: 4 cells need 1, 5 need 2, and 4681 need 1171.
    for (const Row row : {Row{1, 1}, Row{4, 1}, Row{5, 2}, Row{4681, 1171}}) {
        const std::vector<TurbidFieldDispatch> fill = plan_turbid_field_fill(owners, row.cells);
        ASSERT_EQ(fill.size(), 4u);
        // The order counts. The clear comes first so that it cannot wipe what the other passes
        // write, and the owner pass runs again before the cells and the bins.
        const uint32_t passes[] = {TURBID_FIELD_PASS_CLEAR, TURBID_FIELD_PASS_OWNERS, TURBID_FIELD_PASS_CELLS,
                                   TURBID_FIELD_PASS_BINS};
        const uint32_t groups[] = {row.bin_groups, 1, 1, row.bin_groups};
        for (size_t k = 0; k < fill.size(); ++k) {
            EXPECT_EQ(fill[k].push.pass, passes[k]) << row.cells << " " << k;
            EXPECT_EQ(fill[k].workgroups, groups[k]) << row.cells << " " << k;
            EXPECT_EQ(fill[k].push.cell_capacity, 134217727u);
            // The scan result still lies in the word the owner pass read, so the later passes must
            // carry the same value; the other word holds an earlier scan step.
            EXPECT_EQ(fill[k].push.owner_or_ping_pong, owners.push.owner_or_ping_pong);
        }
    }
}

// The capacity limit comes from 32 bins a cell in a 32-bit count: 134217728 * 32 is exactly 2^32
// and overflows, while 134217727 * 32 = 4294967264 still fits. The table's numbers are 64-bit, so
// the overflowing value reaches the check unharmed.
TEST(TurbidFieldAssemblyChecks, RefusesInconsistentTopologyAndAnUnaddressableCapacity) {
    const std::string inconsistent = "invalid: Vulkan Turbid field owner topology contract is inconsistent";
    struct Row {
        std::vector<uint64_t> offsets;
        uint64_t samples, owners, capacity;
        std::string message;
    };
    const Row rows[] = {
        {{0}, 4, 0, 4, inconsistent},                  // no owner
        {{0, 0}, 0, 1, 4, inconsistent},               // no sample
        {{0, 4}, 4, 2, 4, inconsistent},               // offsets not owners + 1
        {{1, 4}, 4, 1, 4, inconsistent},               // does not start at 0
        {{0, 3}, 4, 1, 4, inconsistent},               // does not end at the samples
        {{0, 4}, 4, 1, 134217728, "overflow: Vulkan Turbid field reduction dispatch product overflow"},
        {{0, 4}, 4, 1, 134217727, test::kOk},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(
            test::outcome([&] { check_turbid_field_assembly(row.offsets, row.samples, row.owners, row.capacity); }),
            row.message)
            << row.offsets.size() << " " << row.capacity;
    }
}

// ---------------------------------------------------------------- host post-processing

// Two owners in a capacity of 6: owner 0 a root (device 0) split into cells
// 1 and 2 (octants 0 and 7), owner 1 a lone root at device 3.
TurbidFieldDeviceTopology synthetic_topology() {
    // The last number is the count of used cells, 4 of the capacity of 6. The counters before it
    // all differ, so a finish that mixed them up would show in the test that reads them back.
    TurbidFieldDeviceTopology t;
    t.status = {0, 9, 8, 7, 4};
    // Each range is the first cell, the cells reserved and the cells used. Owner 0 has cells 0 to
    // 2 and owner 1 starts right after them at 3.
    t.owner_ranges = {{0, 3, 3, 0}, {3, 1, 1, 0}};
    // Every cell starts as unfilled, marked by a sample count of 0xFFFFFFFF. Cells 4 and 5 stay
    // that way and must not be looked at, since no owner range covers them.
    t.cells.assign(6, backend::DeviceTurbidFieldCell{0, 0, turbid::kTurbidFieldNoParent, 0xFFFFFFFFu, 0, 0xFFFFFFFFu});
    t.cells[0] = {0, 0, turbid::kTurbidFieldNoParent, 0, 0, 3};
    // The fields are the path in two words, the parent, the owner, the depth and the sample count.
    // The two children hold 2 and 1 samples, which add up to the root's 3.
    t.cells[1] = {0, 0, 0, 0, 1, 2};
    t.cells[2] = {7, 0, 0, 0, 1, 1};
    t.cells[3] = {0, 0, turbid::kTurbidFieldNoParent, 1, 0, 1};
    // Bin b of cell c is at 32 * c + b, and value 0 is its weight; a bin counts as populated when
    // that is above zero.
    t.bins.assign(6 * 32, {});
    t.bins[0 * 32 + 0].values[0] = 1.0f;  // root bin 0 populated
    t.bins[1 * 32 + 0].values[0] = 2.0f;  // cell 1 too
    t.bins[0 * 32 + 5].values[0] = 1.0f;  // root bin 5, empty in both leaves
    t.bins[3 * 32 + 2].values[0] = 1.0f;
    t.bounds.resize(2);
    // Three different extents, so a probe position with two axes swapped would not match.
    t.bounds[0] = {{0, 0, 0}, 0, {2, 4, 8}, 0};
    t.bounds[1] = {{0, 0, 0}, 0, {1, 1, 1}, 0};
    return t;
}

TEST(TurbidFieldAssemblyFinish, BuildsHostCellsCountsFallbacksAndProbesTheFirst) {
    // The result is cut to the four used cells although the arrays hold six. The keys are built
    // here from path and depth: cell 2 with path 7 at depth 1 gets the key of (7, 1), and a root
    // gets 0.
    const TurbidFieldAssembly a = finish_turbid_field_assembly(synthetic_topology(), 6);
    ASSERT_EQ(a.cells.size(), 4u);
    EXPECT_EQ(a.owner_cell_offsets, (std::vector<uint64_t>{0, 3, 4}));
    EXPECT_EQ(a.root_cells, (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(a.cells[0].key, 0u);
    EXPECT_EQ(a.cells[2].key, turbid::turbid_field_cell_key(7, 1));
    EXPECT_EQ(a.cells[2].parent, 0u);
    EXPECT_EQ(a.cells[3].parent, turbid::kTurbidFieldNoParent);
    // Only cell 0 is named as a parent, so it alone is no leaf; owner 1's lone root is a root and
    // a leaf at once. That is also why the largest leaf below has 2 samples and not the root's 3.
    EXPECT_EQ(std::vector<int>({a.cells[0].leaf, a.cells[1].leaf, a.cells[2].leaf, a.cells[3].leaf}),
              std::vector<int>({0, 1, 1, 1}));
    EXPECT_EQ(a.max_leaf_samples, 2u);
    // Leaf 1: bin 5 from the root; leaf 2: bins 0 and 5. The lone root has
    // no ancestor.
    EXPECT_EQ(a.ancestor_fallback_count, 3u);
    // The first pair is (cell 1, bin 5): octant 0 of a 2 x 4 x 8 box.
    EXPECT_FLOAT_EQ(a.fallback_probe_position[0], 0.5f);
    EXPECT_FLOAT_EQ(a.fallback_probe_position[1], 1.0f);
    EXPECT_FLOAT_EQ(a.fallback_probe_position[2], 2.0f);
    // Bin 5 is azimuth sector 5 of eight in the first polar row. Its centre is half a row of pi/8
    // from the pole, about 0.196, and 5.5 sectors of pi/4 around, about 4.32.
    const double theta = 0.5 * std::numbers::pi / 8;
    const double phi = 5.5 * std::numbers::pi / 4;
    EXPECT_NEAR(a.fallback_probe_normal[0], std::cos(phi) * std::sin(theta), 1e-6);
    EXPECT_NEAR(a.fallback_probe_normal[2], std::cos(theta), 1e-6);
    EXPECT_EQ(a.classify_invocation_count, 9u);
    EXPECT_EQ(a.fill_invocation_count, 7u);
    // The finish takes over the tree but not the bin values: the root's bin 0 has weight 1 in the
    // device array, yet its host cell keeps 0.
    for (const auto& cell : a.cells) EXPECT_EQ(cell.bins[0].weight, 0.0);
}

TEST(TurbidFieldAssemblyFinish, RefusesWhatTheDeviceGotWrong) {
    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*breaks)(TurbidFieldDeviceTopology&);
        std::string message;
    };
    // The numbers sit just past their limits: 7 used cells in a capacity of 6, 2 used of 1
    // reserved, a range from 3 of length 4 that ends at 7, and depth 11 where 10 is the deepest.
    // Parent 4 is inside the capacity but beyond the four used cells, so checking against the
    // capacity alone would let it through; parent 6 is beyond both.
    const Row rows[] = {
        {"leaf cap", [](auto& t) { t.status.status = 1; },
         "invalid: Vulkan Turbid field depth cannot satisfy its leaf sample cap"},
        {"budget", [](auto& t) { t.status.status = 2; },
         "invalid: Vulkan Turbid field hard budget cannot hold adaptive topology"},
        {"count", [](auto& t) { t.status.cells_used = 7; },
         "runtime: Vulkan Turbid field device count exceeded its shared capacity"},
        {"used past reserved", [](auto& t) { t.owner_ranges[1].used_cells = 2; },
         "runtime: Vulkan Turbid field produced an invalid owner cell range"},
        {"reserved past capacity", [](auto& t) { t.owner_ranges[1] = {3, 4, 1, 0}; },
         "runtime: Vulkan Turbid field produced an invalid owner cell range"},
        {"depth 11", [](auto& t) { t.cells[2].depth = 11; },
         "runtime: Vulkan Turbid field produced invalid cell metadata"},
        {"unfilled", [](auto& t) { t.cells[1].sample_count = 0xFFFFFFFFu; },
         "runtime: Vulkan Turbid field produced invalid cell metadata"},
        {"other owner", [](auto& t) { t.cells[3].owner = 0; },
         "runtime: Vulkan Turbid field produced invalid cell metadata"},
        {"parent outside the trees", [](auto& t) { t.cells[2].parent = 4; },
         "runtime: Vulkan Turbid field produced an invalid parent index"},
        {"parent past capacity", [](auto& t) { t.cells[1].parent = 6; },
         "runtime: Vulkan Turbid field produced an invalid parent index"},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so one row's damage cannot cause the next row's error.
        TurbidFieldDeviceTopology t = synthetic_topology();
        row.breaks(t);
        EXPECT_EQ(test::outcome([&] { finish_turbid_field_assembly(t, 6); }), row.message) << row.what;
    }
    // A lone depth-0 root: key 0, and nothing to fall back to.
    TurbidFieldDeviceTopology root;
    // The capacity is 1 as well, so a tree that fills its buffer exactly is accepted. All 32 bins
    // are empty, and still no fallback is counted, because the root has no ancestor that could
    // supply one.
    root.owner_ranges = {{0, 1, 1, 0}};
    root.status.cells_used = 1;
    root.cells = {{0, 0, turbid::kTurbidFieldNoParent, 0, 0, 5}};
    root.bins.assign(32, {});
    root.bounds.resize(1);
    const TurbidFieldAssembly a = finish_turbid_field_assembly(root, 1);
    EXPECT_EQ(a.cells.at(0).key, 0u);
    EXPECT_EQ(a.ancestor_fallback_count, 0u);
    EXPECT_EQ(a.max_leaf_samples, 5u);
}

// ---------------------------------------------------------------- device against host

constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// Vulkan does not allow a buffer of size zero, hence the minimum of 4 bytes. Without data the
// contents are undefined. The memory is host coherent, so uploads and downloads need no flush.
Buffer storage(VulkanContext& context, VkDeviceSize bytes, const void* data = nullptr) {
    Buffer b(context, std::max<VkDeviceSize>(bytes, 4), kStorage, kHostCoherentMemory);
    if (data != nullptr && bytes != 0) b.upload(data, bytes, 0);
    return b;
}

// A domain of owners with the given sample counts, each owner a box of its
// own; samples clustered so that some cells split deep; a host state whose
// channels and temperatures vary per sample; and the host field planned on
// them with its bins.
struct HostField {
    turbid::TurbidDomain domain;
    turbid::TurbidState state;
    turbid::TurbidField field;

    // The domain and state are filled completely before the plan in the last line, which reads
    // both. The owners and their bounds are set on the field by hand, as the plan needs them too.
    HostField(const std::vector<uint32_t>& counts, uint32_t leaf_cap, uint64_t seed) {
        Pcg32 draw;
        draw.seed(seed, 3);
        turbid::TurbidSamplePool& pool = domain.pool;
        pool.descriptor.max_samples_per_leaf_cell = leaf_cap;
        pool.owner_offsets = {0};
        for (size_t i = 0; i < counts.size(); ++i) {
            pool.owners.push_back({10 + i, 7, 100 + i});
            // The boxes are two wide but only one apart, so neighbours overlap: owner 0 spans 0 to
            // 2 in x and owner 1 spans 1 to 3. A position alone therefore does not tell the owner,
            // and sorting or looking up across owners would show.
            const turbid::TurbidFieldBounds b{{float(i), -1.0f, 0.5f}, {float(i) + 2.0f, 1.0f, 1.5f}};
            field.owner_bounds.push_back(b);
            for (uint32_t k = 0; k < counts[i]; ++k) {
                turbid::TurbidLeafAreaSample s{};
                // Half the samples crowd one corner.
                const float squeeze = k % 2 ? 0.05f : 1.0f;
                for (int axis = 0; axis < 3; ++axis) {
                    // Odd samples are confined to the lowest twentieth of each axis, x from 0 to
                    // 0.1 for owner 0, so that corner has to be split further than the rest of the
                    // box.
                    s.position[axis] = b.min[axis] + squeeze * (b.max[axis] - b.min[axis]) * draw.next_float();
                }
                const Vec3f n = testing::unit_vector(draw.next_float(), draw.next_float());
                s.normal[0] = n.x;
                s.normal[1] = n.y;
                s.normal[2] = n.z;
                // At least 0.01, so no sample has zero weight and a bin with a sample in it is
                // populated.
                s.weight = 0.01f + draw.next_float();
                pool.samples.push_back(s);
            }
            // Pushed for an empty owner as well, which repeats the offset: counts of 40, 0 and 25
            // give {0, 40, 40, 65}.
            pool.owner_offsets.push_back(pool.samples.size());
        }
        const size_t n = pool.samples.size();
        state.p_sun.resize(n);
        state.sunlit = test::turbid_state_side(n);
        state.shaded = test::turbid_state_side(n);
        // Every field of every sample gets its own value, with different ranges for the two sides,
        // so reading a wrong plane or a wrong sample changes the sums. The state's weights copy
        // the pool's, since both describe the same leaf area.
        for (size_t s = 0; s < n; ++s) {
            state.p_sun[s] = draw.next_float();
            state.sample_weights.push_back(pool.samples[s].weight);
            for (int f = 0; f < turbid::kTurbidStateFieldCount; ++f) {
                state.sunlit.fields[f][s] = 280.0f + 40.0f * draw.next_float();
                state.shaded.fields[f][s] = 270.0f + 40.0f * draw.next_float();
            }
        }
        field.owners = pool.owners;
        // The largest possible budget, so the host plan is never cut short and its cell count is
        // what the tree really needs; the tests size the device buffers from it.
        field.memory_budget = ~uint64_t{0};
        turbid::plan_turbid_field_topology(field, domain, state, true);
    }
};

// The device copies of a host field's domain and state, and the field's
// own Buffers at a capacity.
struct DeviceField {
    Buffer samples, values, offsets, cells, bounds, bins, ranges;
    uint32_t capacity;

    // Sizes are in bytes per record: 24 a cell, 32 an owner's bounds, 16 an owner range, and 1024
    // for a cell's bins, which is 32 bins of 32 bytes. The same stale bytes fill the cells and the
    // bins, the cells using just the front part.
    DeviceField(VulkanContext& context, const HostField& host, uint32_t cell_capacity) : capacity(cell_capacity) {
        const turbid::TurbidSamplePool& pool = host.domain.pool;
        samples = storage(context, pool.samples.size() * sizeof(turbid::TurbidLeafAreaSample), pool.samples.data());
        const std::vector<float> planes = host.state.pack_host_values();
        values = storage(context, 4 * planes.size(), planes.data());
        offsets = storage(context, 8 * pool.owner_offsets.size(), pool.owner_offsets.data());
        // Stale bytes, as a reused allocation holds: the assembly must clear
        // or write every cell and bin it uses.
        const std::vector<uint8_t> stale(1024 * VkDeviceSize{capacity}, 0xA5);
        cells = storage(context, 24 * VkDeviceSize{capacity}, stale.data());
        const std::vector<backend::DeviceTurbidFieldBounds> b = backend::make_device_field_bounds(host.field);
        bounds = storage(context, 32 * b.size(), b.data());
        bins = storage(context, 1024 * VkDeviceSize{capacity}, stale.data());
        ranges = storage(context, 16 * pool.owners.size());
    }

    // The input points at this object's buffers, so the object must outlive the call that uses it.
    // The selectors come from the host field, so both sides sum the same channels.
    TurbidFieldAssemblyInput input(const HostField& host) {
        TurbidFieldAssemblyInput in;
        in.samples = &samples;
        in.state_values = &values;
        in.owner_offsets = &offsets;
        in.cells = &cells;
        in.bounds = &bounds;
        in.bins = &bins;
        in.owner_ranges = &ranges;
        in.host_owner_offsets = host.domain.pool.owner_offsets;
        in.sample_count = static_cast<uint32_t>(host.domain.pool.samples.size());
        in.owner_count = static_cast<uint32_t>(host.domain.pool.owners.size());
        in.cell_capacity = capacity;
        in.max_samples_per_leaf = host.domain.pool.descriptor.max_samples_per_leaf_cell;
        in.selectors = {host.field.channels.source, host.field.channels.direct, host.field.channels.diffuse};
        return in;
    }
};

// Relative to the host value, with a floor of 1e-6 on its size: for a host value of 0 and a
// tolerance of 1e-5 the device may be off by 1e-11.
void expect_relative(double device, double host, double tolerance, const std::string& what) {
    EXPECT_NEAR(device, host, tolerance * std::max(std::fabs(host), 1e-6)) << what;
}

void expect_same_tree(const TurbidFieldAssembly& a, const turbid::TurbidField& f, const std::string& what) {
    // The size has to match before the cells are indexed. A failed ASSERT leaves only this helper,
    // so the caller goes on with its own checks.
    ASSERT_EQ(a.cells.size(), f.cells.size()) << what;
    EXPECT_EQ(a.owner_cell_offsets, f.owner_cell_offsets) << what;
    for (size_t c = 0; c < f.cells.size(); ++c) {
        const auto& d = a.cells[c];
        const auto& h = f.cells[c];
        // One comparison over all the tree data of a cell, without tolerance: integer fields
        // decide the topology, and device and host must number the cells in the same order too.
        ASSERT_EQ(std::tuple(d.key, d.path, d.parent, d.owner, d.depth, d.sample_count, d.leaf),
                  std::tuple(h.key, h.path, h.parent, h.owner, h.depth, h.sample_count, h.leaf))
            << what << " cell " << c;
    }
    EXPECT_EQ(a.max_leaf_samples, f.max_leaf_samples) << what;
    EXPECT_EQ(a.ancestor_fallback_count, f.ancestor_fallback_count) << what;
    // The position must match exactly, while the normal comes from sines and cosines and is
    // allowed a small difference.
    EXPECT_EQ(a.fallback_probe_position, f.fallback_probe_position) << what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.fallback_probe_normal[k], f.fallback_probe_normal[k], 1e-6) << what;
}

class TurbidFieldKernelTest : public TwinTest {};

TEST_F(TurbidFieldKernelTest, AssemblyBuildsTheHostTreeAndBinsForEveryLeafCap) {
    struct Row {
        std::vector<uint32_t> counts;
        uint32_t leaf_cap;
    };
    // An owner without samples keeps its root; caps 1, 8 and 64; one large
    // owner sorted in log-squared steps.
    const Row rows[] = {{{40, 0, 25}, 1}, {{300, 7, 1}, 8}, {{500, 130}, 64}, {{6000}, 8}};
    for (const Row& row : rows) {
        // The seed is the first count plus the cap, 41, 308, 564 and 6008 here, so each row has
        // samples of its own that do not change from run to run.
        const HostField host(row.counts, row.leaf_cap, row.counts[0] + row.leaf_cap);
        const std::string what =
            "cap " + std::to_string(row.leaf_cap) + ", first owner " + std::to_string(row.counts[0]);
        // A little spare capacity, as the commit's plan leaves it.
        DeviceField device(*context, host, static_cast<uint32_t>(host.field.cells.size() + 5));
        const TurbidFieldAssembly a =
            assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), device.input(host));
        expect_same_tree(a, host.field, what);
        EXPECT_EQ(a.cell_capacity, device.capacity);
        EXPECT_GE(a.classify_invocation_count, host.domain.pool.samples.size());
        // Only the cells the tree uses are read back; the five spare ones may still hold stale
        // bytes. In the download, 32 is the size of a bin record in bytes, not the number of bins
        // in a cell.
        std::vector<backend::DeviceTurbidFieldBin> bins(32 * host.field.cells.size());
        device.bins.download(bins.data(), 32 * bins.size(), 0);
        double integrated = 0.0;
        for (size_t c = 0; c < host.field.cells.size(); ++c) {
            for (uint32_t l = 0; l < 32; ++l) {
                const turbid::TurbidFieldBin& h = host.field.cells[c].bins[l];
                // Device values are the weight, then the source, direct and diffuse means, with
                // the sample count at 5. The host keeps weighted sums, so it is divided by the
                // weight before comparing. A bin with weight 0 has no mean, and its channels are
                // skipped.
                const float* d = bins[32 * c + l].values;
                const std::string at = what + " cell " + std::to_string(c) + " bin " + std::to_string(l);
                expect_relative(d[0], h.weight, 1e-5, at + " weight");
                // The count is stored as a float, which is exact for counts up to 2^24 and so for
                // the 6000 samples of the largest row.
                EXPECT_EQ(uint64_t(d[5]), h.count) << at;
                if (h.weight > 0.0) {
                    expect_relative(d[1], h.source / h.weight, 1e-5, at + " source");
                    expect_relative(d[2], h.direct / h.weight, 1e-5, at + " direct");
                    expect_relative(d[3], h.diffuse / h.weight, 1e-5, at + " diffuse");
                }
            }
        }
        // Weight times mean gives back the weighted sum of a bin. Only the roots are added up:
        // they already contain every sample, and adding the cells below would count samples again.
        for (const uint32_t root : a.root_cells) {
            for (uint32_t l = 0; l < 32; ++l)
                integrated += double(bins[32 * root + l].values[0]) * bins[32 * root + l].values[1];
        }
        expect_relative(integrated, host.field.integrated_source, 1e-5, what + " integrated source");
    }
}

TEST_F(TurbidFieldKernelTest, TooSmallACapacityOrLeafCapIsReportedByStatus) {
    const HostField host({200}, 4, 5);
    // One cell fewer than the host tree needs, the closest capacity that must fail.
    DeviceField small(*context, host, static_cast<uint32_t>(host.field.cells.size() - 1));
    EXPECT_EQ(test::outcome([&] {
                  assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), small.input(host));
              }),
              "invalid: Vulkan Turbid field hard budget cannot hold adaptive topology");
    // Five samples at one point never part below the cap of 1.
    HostField same({5}, 4, 6);
    // Changed only after the host field was planned with spread points and a cap of 4, and before
    // the device copies are made, so only the device meets the coincident samples. Splitting sends
    // all five to the same child each time, until the depth runs out.
    for (auto& s : same.domain.pool.samples) std::copy_n(same.domain.pool.samples[0].position, 3, s.position);
    same.domain.pool.descriptor.max_samples_per_leaf_cell = 1;
    DeviceField device(*context, same, 64);
    EXPECT_EQ(test::outcome([&] {
                  assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), device.input(same));
              }),
              "invalid: Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    TurbidFieldAssemblyInput wrong = device.input(same);
    // One owner needs 16 bytes. The buffer is larger than that and still refused, so the size must
    // match exactly.
    Buffer ranges = storage(*context, 32);
    wrong.owner_ranges = &ranges;
    EXPECT_EQ(
        test::outcome([&] { assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), wrong); }),
        "invalid: Vulkan Turbid field owner-range buffer has the wrong size");
}

// The bytes of a table of records, as run_twin binds them.
template <class Row>
std::vector<uint8_t> table_bytes(const std::vector<Row>& rows) {
    // A plain copy of the records' memory, so Row must be a type whose bytes mean the same on the
    // device.
    const auto* first = reinterpret_cast<const uint8_t*>(rows.data());
    return std::vector<uint8_t>(first, first + sizeof(Row) * rows.size());
}

// The cell and bin a leaf collision reads its source from, on the device
// records of a host field, against the host's choice: points inside the
// owners, on their faces and corners and outside them, random and axis
// normals, a zero normal; the field as built, with most bins emptied (the
// nearest populated bin of the root), and with an owner that has no leaf
// area left (no source at all).
TEST_F(TurbidFieldKernelTest, TheSourceCellAndBinOfACollisionAreTheHostsChoice) {
    Pcg32 draw;
    draw.seed(79, 6);
    enum class Bins { as_built, thinned, owner_emptied };
    for (const Bins variant : {Bins::as_built, Bins::thinned, Bins::owner_emptied}) {
        // Built anew for each variant, with the same seed, so bins emptied for one variant are
        // whole again for the next.
        HostField host({180, 60}, 8, 11);
        turbid::TurbidField& field = host.field;
        for (turbid::TurbidFieldCell& cell : field.cells) {
            for (uint32_t b = 0; b < 32; ++b) {
                // Thinning spares bins 4, 13, 22 and 31 of the roots. What was populated there
                // stays so, and a search that climbs to the root still has something to find.
                const bool roots_keep = cell.parent == turbid::kTurbidFieldNoParent && b % 9 == 4;
                // Each bin that is not spared is emptied with a chance of 0.8. The draw happens in
                // the thinned variant alone, since the conditions before it cut the evaluation
                // short.
                if (variant == Bins::thinned && !roots_keep && draw.next_float() < 0.8f) cell.bins[b].weight = 0.0;
                if (variant == Bins::owner_emptied && cell.owner == 1) cell.bins[b].weight = 0.0;
            }
        }
        // Only the weights are filled in; the other values stay zero, because the choice of cell
        // and bin depends on which bins are populated and not on what they hold.
        std::vector<backend::DeviceTurbidFieldBin> bins(32 * field.cells.size());
        for (size_t c = 0; c < field.cells.size(); ++c) {
            for (uint32_t b = 0; b < 32; ++b)
                bins[32 * c + b].values[0] = static_cast<float>(field.cells[c].bins[b].weight);
        }
        const auto cell_count = static_cast<uint32_t>(field.cells.size());
        // The zero normal is the last of the eight fixed ones, at index 7. With the 40 random ones
        // the list has 48 entries.
        std::vector<Vec3f> normals = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},          {0, 1, 0},
                                      {-1, 0, 0}, {0, -1, 0}, {0.6f, 0.0f, 0.8f}, {0, 0, 0}};
        for (int k = 0; k < 40; ++k) normals.push_back(testing::unit_vector(draw.next_float(), draw.next_float()));
        std::vector<TurbidFieldSourceCase> cases;
        for (uint32_t owner = 0; owner < 2; ++owner) {
            const turbid::TurbidFieldBounds& b = field.owner_bounds[owner];
            std::vector<Vec3f> points;
            for (int corner = 0; corner < 8; ++corner) {
                // The bits of the corner number choose the maximum for x, y and z: corner 5 is the
                // maximum in x and z and the minimum in y.
                points.push_back({corner & 1 ? b.max[0] : b.min[0], corner & 2 ? b.max[1] : b.min[1],
                                  corner & 4 ? b.max[2] : b.min[2]});
            }
            for (int k = 0; k < 60; ++k) {
                Vec3f p;
                // Every third point lies on a face. The axis follows k % 9 / 3 and the side k % 2:
                // k = 0 is the lower x face, k = 3 the upper y face, k = 6 the lower z face. The
                // other coordinates run from 5 percent below the box to 5 percent above it.
                for (int axis = 0; axis < 3; ++axis) {
                    // A face every third point, a little outside now and then.
                    const float u = k % 3 == 0 && axis == k % 9 / 3 ? float(k % 2) : -0.05f + 1.1f * draw.next_float();
                    (&p.x)[axis] = b.min[axis] + (b.max[axis] - b.min[axis]) * u;
                }
                points.push_back(p);
            }
            for (size_t k = 0; k < points.size(); ++k) {
                TurbidFieldSourceCase c{};
                c.point = testing::v4(points[k]);
                // Offset by the owner, so both owners do not pair the same point number with the
                // same normal.
                c.normal = testing::v4(normals[(k + owner) % normals.size()]);
                c.owner = owner;
                c.cell_count = cell_count;
                cases.push_back(c);
            }
        }
        const std::vector<std::vector<uint8_t>> tables = {table_bytes(backend::make_device_field_cells(field)),
                                                          table_bytes(backend::make_device_field_bounds(field)),
                                                          table_bytes(bins)};
        const auto device = run_twin<TurbidFieldSourceResult>(
            *context, testing::twin_program("twin_turbid_field_source"), cases, tables);
        int fallbacks = 0;
        // Each owner has 68 points, 8 corners and 60 more, over a cycle of 48 normals. The zero
        // normal falls on points 7 and 55 of owner 0 and on 6 and 54 of owner 1, which makes 4
        // refusals. With owner 1 emptied, all its 68 points refuse besides the 2 of owner 0: 70.
        int refused = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const TurbidFieldSourceCase& c = cases[i];
            const float point[3] = {c.point.x, c.point.y, c.point.z};
            const float normal[3] = {c.normal.x, c.normal.y, c.normal.z};
            const std::string what = "variant " + std::to_string(int(variant)) + " case " + std::to_string(i);
            // The deepest cell depends on the point alone, so it is checked even where no source
            // can be found.
            EXPECT_EQ(device[i].deepest, turbid::deepest_turbid_field_cell(field, c.owner, point)) << what;
            try {
                const turbid::TurbidFieldSourceBin at = turbid::turbid_field_source_bin(field, c.owner, point, normal);
                EXPECT_EQ(device[i].cell, at.cell) << what;
                EXPECT_EQ(device[i].bin, at.bin) << what;
                // Counts the points that read another bin than the one their normal falls in.
                fallbacks += at.bin != turbid::turbid_field_orientation_bin(normal);
            } catch (const std::invalid_argument&) {
                ++refused;
                // Only the bin is compared here, as it marks the refusal; a refused lookup has no
                // host cell to compare with.
                EXPECT_EQ(device[i].bin, 0xFFFFFFFFu) << what;
            }
        }
        // Each variant shows what it is for.
        const int least_fallbacks = variant == Bins::thinned ? 10 : 0;
        // The thinned variant must reach the search for another bin at least ten times, or its
        // agreement would say little. For the other two the bound of 0 asks nothing.
        EXPECT_GE(fallbacks, least_fallbacks);
        // Owner 1 refuses everywhere once emptied; else only the zero normals.
        EXPECT_EQ(refused, variant == Bins::owner_emptied ? 70 : 4);
    }
}

TEST_F(TurbidFieldKernelTest, LookupsAndThermalSourcesMatchTheHostField) {
    HostField host({180, 60}, 8, 11);
    DeviceField device(*context, host, static_cast<uint32_t>(host.field.cells.size()));
    const TurbidFieldAssembly a =
        assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), device.input(host));
    const std::vector<backend::DeviceTurbidFieldBounds> bounds = backend::make_device_field_bounds(host.field);
    // Puts the host's boxes into the buffer, so the lookups place a point by the very bounds the
    // host uses, whatever the assembly left there.
    device.bounds.upload(bounds.data(), 32 * bounds.size(), 0);
    const auto cells = static_cast<uint32_t>(a.cells.size());

    Pcg32 draw;
    draw.seed(79, 4);
    int unpopulated = 0;
    int fallbacks = 0;
    for (int k = 0; k < 64; ++k) {
        const uint32_t owner = k % 2;
        const turbid::TurbidFieldBounds& b = host.field.owner_bounds[owner];
        std::array<float, 3> p;
        for (int axis = 0; axis < 3; ++axis) p[axis] = b.min[axis] + (b.max[axis] - b.min[axis]) * draw.next_float();
        const Vec3f n = testing::unit_vector(draw.next_float(), draw.next_float());
        const std::array<float, 3> normal{n.x, n.y, n.z};
        for (uint8_t kind = 0; kind < 3; ++kind) {
            const auto channel = static_cast<turbid::TurbidFieldChannel>(kind);
            // One call for both outcomes below, so the refused and the answered lookup run with
            // the same arguments.
            const auto device_lookup = [&] {
                return lookup_turbid_field(*context, field_program("turbid_field_lookup"), device.cells, device.bounds,
                                           device.bins, 2, cells, owner, p, normal, kind);
            };
            turbid::TurbidFieldLookupResult h;
            try {
                // The host decides which outcome is expected: if it throws, the device must refuse
                // with its own message, and otherwise the values and both depths must agree.
                h = turbid::lookup_turbid_field_cells(host.field, owner, p.data(), normal.data(), channel);
            } catch (const std::invalid_argument&) {
                // A bin empty up to the root.
                ++unpopulated;
                EXPECT_EQ(test::outcome([&] { device_lookup(); }),
                          "invalid: Turbid field lookup has no populated spatial/orientation ancestor");
                continue;
            }
            const turbid::TurbidFieldLookupResult d = device_lookup();
            expect_relative(d.value, h.value, 1e-5, "lookup " + std::to_string(k));
            EXPECT_EQ(d.matched_depth, h.matched_depth) << k;
            EXPECT_EQ(d.fallback_depth, h.fallback_depth) << k;
            // A fallback depth above the matched cell means the bin was empty there and an
            // ancestor answered.
            fallbacks += d.fallback_depth < d.matched_depth;
        }
    }
    // Guards against a test that checks nothing: at least one lookup must have climbed to an
    // ancestor, and not all 192 (64 points in 3 channels) may have been refused.
    EXPECT_GT(fallbacks, 0);
    EXPECT_LT(unpopulated, 64 * 3);
    // An empty bin everywhere: nothing to fall back to.
    std::vector<backend::DeviceTurbidFieldBin> empty(32 * cells);
    device.bins.upload(empty.data(), 32 * empty.size(), 0);
    // The point lies inside owner 0's box, so the refusal can only come from the emptied bins. The
    // zeros stay in the buffer, which is why the field is assembled again before the thermal
    // source.
    EXPECT_EQ(test::outcome([&] {
                  lookup_turbid_field(*context, field_program("turbid_field_lookup"), device.cells, device.bounds,
                                      device.bins, 2, cells, 0, {0.5f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, 0);
              }),
              "invalid: Turbid field lookup has no populated spatial/orientation ancestor");
    // The thermal source reads the assembled weights again.
    assemble_turbid_field_bins(*context, field_program("turbid_field_assemble"), device.input(host));

    const std::vector<float> wavelengths{8000.0f, 10000.0f, 12000.0f};
    // A scene's table keeps the program: the second source runs the pipeline
    // the first made.
    PipelineHandleTable table;
    VkPipeline kept = VK_NULL_HANDLE;
    // A single emissivity serves all three bands in the first round; in the second each band has
    // its own.
    for (const std::vector<float>& emissivity : {std::vector<float>{0.97f}, std::vector<float>{0.9f, 0.95f, 0.99f}}) {
        host.field.wavelengths = wavelengths;
        host.field.emissivity = emissivity;
        // Rebuilt in each round, because the host field has just been given a new emissivity; the
        // spectral sources compared below must belong to it.
        turbid::build_turbid_thermal_source_field(host.field, host.domain, host.state);
        // One value for each cell, bin and band, at 4 bytes, in a buffer for the front and another
        // of the same size for the back.
        const uint64_t values = uint64_t{cells} * 32 * wavelengths.size();
        Buffer front = storage(*context, 4 * values);
        Buffer back = storage(*context, 4 * values);
        TurbidObservationSourceInput in;
        in.samples = &device.samples;
        // The same buffer serves as state, direct and diffuse input, as all the planes come from
        // one host state.
        in.state_values = in.state_direct = in.state_diffuse = &device.values;
        in.owner_offsets = &device.offsets;
        in.cells = &device.cells;
        in.bounds = &device.bounds;
        in.bins = &device.bins;
        in.front = &front;
        in.back = &back;
        in.sample_count = static_cast<uint32_t>(host.domain.pool.samples.size());
        in.cell_count = cells;
        in.source_kind = 1;
        in.wavelengths = wavelengths;
        in.emissivity = emissivity;
        assemble_turbid_observation_source(*context, field_program("turbid_observation_source"), in, &table);
        const VkPipeline made = table.pipeline(kTurbidObservationSourceSetLayoutSlot + 2);
        ASSERT_NE(made, VK_NULL_HANDLE);
        // Nothing to compare in the first round. In the second the handle must be the same, which
        // shows that the pipeline was taken from the table and not made again.
        if (kept != VK_NULL_HANDLE) {
            EXPECT_EQ(made, kept);
        }
        kept = made;
        std::vector<float> f(values), g(values);
        front.download(f.data(), 4 * values, 0);
        back.download(g.data(), 4 * values, 0);
        // Both sides are compared in one flat order, so the device must lay out cells, bins and
        // bands exactly as the host field does.
        for (uint64_t i = 0; i < values; ++i) {
            expect_relative(f[i], host.field.spectral_source_front[i], 1e-5, "front " + std::to_string(i));
            expect_relative(g[i], host.field.spectral_source_back[i], 1e-5, "back " + std::to_string(i));
        }
        // Two emissivities for three bands, and a source without bands.
        in.emissivity = std::vector<float>{0.9f, 0.95f};
        EXPECT_EQ(test::outcome([&] {
                      assemble_turbid_observation_source(*context, field_program("turbid_observation_source"), in);
                  }),
                  "invalid: invalid Vulkan thermal emissivity");
        // The emissivity still has two entries here, so the message also shows that missing bands
        // are reported before an emissivity count that does not fit.
        in.wavelengths = {};
        EXPECT_EQ(test::outcome([&] {
                      assemble_turbid_observation_source(*context, field_program("turbid_observation_source"), in);
                  }),
                  "invalid: invalid Vulkan Turbid observation source");
    }
    // The kept pipelines belong to the table, so they are released explicitly while the device
    // still exists.
    table.destroy(context->device());
}

}  // namespace
}  // namespace orvik::vulkan
