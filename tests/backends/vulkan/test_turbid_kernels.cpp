// The pinned Turbid kernels: the artifact loader and its pins, the per-call
// field kernel object, and the device state reduction against the host
// group reduction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shading/pcg32.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/turbid/turbid_kernel.h"
#include "backends/vulkan/turbid/turbid_state_kernel.h"
#include "core/sha256.h"
#include "tests/support/expect_error.h"
#include "turbid/state.h"
#include "turbid/state_reduction.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

namespace fs = std::filesystem;

// The lambda defers the call until expect_error runs it, so the throw happens inside the helper,
// and the cast to void drops any returned value. The macro splits its arguments at commas outside
// parentheses, so a braced list has to sit within the call's own parentheses.
#define EXPECT_RUNTIME_ERROR(call, message) test::expect_error<std::runtime_error>([&] { (void)(call); }, message)
using testing::DeviceTest;
using testing::TempDir;

std::string shipped(const std::string& name) { return std::string(ORVIK_SPIRV_DIR) + "/" + name + ".spv"; }

// The streambuf iterator reads raw bytes and skips no whitespace. A file that can't be opened
// gives an empty vector rather than an error.
std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream truncates the old file and closes at the end of the statement, so a load on
// the next line sees all the bytes.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ResidentTurbidArtifact, EveryShippedProgramCarriesItsPin) {
    for (const char* name :
         {"turbid_state", "turbid_field_assemble", "turbid_observation_source", "turbid_field_lookup"}) {
        const std::vector<uint8_t> bytes = file_bytes(shipped(name));
        // The pin must be the digest of the whole file, so a rebuilt program with other bytes
        // fails here until its pin is updated.
        EXPECT_EQ(resident_turbid_artifact_pin(name), resident_artifact_sha256(bytes)) << name;
        // Ties the loader's digest to the general SHA-256 helper, so the pin check above doesn't
        // rest on one function agreeing with itself.
        EXPECT_EQ(resident_artifact_sha256(bytes), sha256_hex_bytes(bytes));
        const std::vector<uint32_t> words =
            load_resident_turbid_artifact(shipped(name), name, resident_turbid_artifact_pin(name));
        ASSERT_EQ(words.size() * 4, bytes.size());
        // The SPIR-V magic number. Seeing it as the first word also shows that the bytes were
        // joined into words in the right order.
        EXPECT_EQ(words[0], 0x07230203u);
    }
    // A name without a pin throws instead of giving back an empty pin that a caller might go on to
    // compare.
    EXPECT_THROW(resident_turbid_artifact_pin("turbid_sampling"), std::out_of_range);
}

TEST(ResidentTurbidArtifact, RefusesMissingShortMisalignedForeignAndStaleFiles) {
    TempDir dir;
    const std::string pin = resident_turbid_artifact_pin("turbid_state");
    const std::vector<uint8_t> good = file_bytes(shipped("turbid_state"));
    const std::string invalid = "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed.";
    std::vector<uint8_t> big_endian = good;
    // Only the first four bytes are turned round, 03 02 23 07 to 07 23 02 03; the size stays
    // right, so the magic is the one thing wrong with the file's form.
    std::reverse(big_endian.begin(), big_endian.begin() + 4);
    std::vector<uint8_t> misaligned = good;
    // One more byte makes the size 4n + 1, with the magic and all the words before it intact.
    misaligned.push_back(0);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The form is judged before the digest: the first four rows would fail the hash too, yet must
    // report the invalid artifact. The 16 bytes start with the magic but are one word short of the
    // five-word SPIR-V header. Only the last row is well formed, so only it gets as far as the
    // hash message.
    const std::vector<Row> rows{
        {"16 bytes with the magic", {0x03, 0x02, 0x23, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, invalid},
        {"the magic big-endian", big_endian, invalid},
        {"not whole words", misaligned, invalid},
        {"empty", {}, invalid},
        {"another valid program", file_bytes(shipped("turbid_field_lookup")),
         "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path path = dir.path / "turbid_state.spv";
        write_bytes(path, row.bytes);
        EXPECT_RUNTIME_ERROR(load_resident_turbid_artifact(path.string(), "turbid_state", pin), row.message);
    }
    // The pin belongs to another program, which doesn't matter here: a missing file is reported
    // before any digest is compared.
    EXPECT_RUNTIME_ERROR(
        load_resident_turbid_artifact((dir.path / "absent.spv").string(), "turbid_field_lookup", pin),
        "Vulkan resident Turbid artifact 'turbid_field_lookup' is missing. No fallback was performed.");
}

// The digest is of the very bytes returned: a file swapped between two
// loads is judged anew, and what a load returns always hashes to the pin.
TEST(ResidentTurbidArtifact, ASwappedFileIsJudgedByTheBytesReadThatTime) {
    TempDir dir;
    const fs::path path = dir.path / "turbid_state.spv";
    const std::string pin = resident_turbid_artifact_pin("turbid_state");
    const std::vector<uint8_t> good = file_bytes(shipped("turbid_state"));
    write_bytes(path, good);
    const std::vector<uint32_t> first = load_resident_turbid_artifact(path.string(), "turbid_state", pin);
    // The words are copied back to bytes, since the digest is taken over bytes; the size is four
    // times the word count.
    std::vector<uint8_t> returned(first.size() * 4);
    std::memcpy(returned.data(), first.data(), returned.size());
    EXPECT_EQ(resident_artifact_sha256(returned), pin);
    // A well-formed program under the same path, so nothing but its digest can give the swap away.
    write_bytes(path, file_bytes(shipped("turbid_observation_source")));
    EXPECT_THROW(load_resident_turbid_artifact(path.string(), "turbid_state", pin), std::runtime_error);
    // With the good bytes back, the load must succeed again: the refusal in between left nothing
    // behind for this path.
    write_bytes(path, good);
    EXPECT_EQ(load_resident_turbid_artifact(path.string(), "turbid_state", pin), first);
}

// Gives each test its own context and an empty table of pipeline handles, which the reduction
// fills on first use and finds again in later calls.
class TurbidKernelTest : public DeviceTest {
protected:
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before a context is made on a machine that may have no device.
    void SetUp() override {
        DeviceTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) context = std::make_unique<VulkanContext>(0, "");
    }
    // Runs after a skipped SetUp too, when there is no context. The handles have to go while the
    // device that made them still exists, so this can't wait for the members' destructors.
    void TearDown() override {
        if (context) handles.destroy(context->device());
    }
    std::unique_ptr<VulkanContext> context;
    PipelineHandleTable handles;
};

TEST_F(TurbidKernelTest, AFieldKernelIsMadeWholeOrLeavesOnlyItsLayouts) {
    VulkanTurbidKernel kernel;
    const VkDescriptorSet set =
        VulkanTurbidKernel::create(*context, shipped("turbid_field_lookup"), 4, 48, "turbid_field_lookup",
                                   resident_turbid_artifact_pin("turbid_field_lookup"), kernel);
    EXPECT_NE(set, VK_NULL_HANDLE);
    EXPECT_NE(kernel.pipeline, VK_NULL_HANDLE);
    EXPECT_NE(kernel.descriptor_pool, VK_NULL_HANDLE);
    // After destroy the handle reads as null, so the object shows that it no longer holds a
    // pipeline.
    kernel.destroy();
    EXPECT_EQ(kernel.pipeline, VK_NULL_HANDLE);

    // Another kernel's file under this name: refused after the layouts.
    VulkanTurbidKernel stale;
    EXPECT_RUNTIME_ERROR(
        VulkanTurbidKernel::create(*context, shipped("turbid_state"), 4, 48, "turbid_field_lookup",
                                   resident_turbid_artifact_pin("turbid_field_lookup"), stale),
        "Vulkan resident Turbid artifact 'turbid_field_lookup' hash is stale or unpinned. No fallback was performed.");
    // The two layouts stay in the caller's object after the throw, so a caller that catches the
    // error still has something to destroy.
    EXPECT_NE(stale.set_layout, VK_NULL_HANDLE);
    EXPECT_NE(stale.pipeline_layout, VK_NULL_HANDLE);
    EXPECT_EQ(stale.pipeline, VK_NULL_HANDLE);
    stale.destroy();  // the validation layer reports anything left

    VulkanTurbidKernel refused_pool;
    // The file and pin are good this time; the injected error makes the pool the step that fails.
    context->fail_next_call("vkCreateDescriptorPool", VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_RUNTIME_ERROR(
        VulkanTurbidKernel::create(*context, shipped("turbid_field_lookup"), 4, 48, "turbid_field_lookup",
                                   resident_turbid_artifact_pin("turbid_field_lookup"), refused_pool),
        "Vulkan Turbid field: descriptor pool failed");
}

TEST(TurbidStateGrid, OneWorkgroupPer128RecordsFoldedPast65535) {
    struct Row {
        uint64_t records;
        uint32_t x, y;
    };
    // Groups are the records over 128, rounded up: 129 gives 2. A row holds at most 65535 groups,
    // so 65535 * 128 = 8388480 records fill one row, and one more record needs 65536 groups and
    // thus a second row. The last case fills all 65535 rows.
    for (const Row& row : std::vector<Row>{{1, 1, 1},
                                           {128, 1, 1},
                                           {129, 2, 1},
                                           {8388480, 65535, 1},
                                           {8388481, 65535, 2},
                                           {uint64_t{65535} * 128 * 65535, 65535, 65535}}) {
        const DispatchGrid grid = turbid_state_grid(row.records);
        EXPECT_EQ(grid.x, row.x) << row.records;
        EXPECT_EQ(grid.y, row.y) << row.records;
        // The grid may cover more than was asked but not less. The product is formed in 64 bits,
        // as the largest case would wrap 32.
        EXPECT_GE(uint64_t{grid.x} * grid.y * 128, row.records);
    }
    // This count needs 2^32 + 1 groups, more than 32 bits can hold, and must throw rather than
    // wrap to a small grid.
    EXPECT_THROW(turbid_state_grid((uint64_t{1} << 32) * 128 + 1), std::overflow_error);
}

// A host state of n samples with random values, weights, sides and flags.
turbid::TurbidState random_state(size_t n, Pcg32& draw) {
    turbid::TurbidState state;
    state.sample_ids.resize(n);
    for (size_t s = 0; s < n; ++s) {
        // The added 0.01 keeps a draw of 0 from making a sample without weight.
        state.sample_weights.push_back(0.01f + draw.next_float());
        // Some samples wholly sunlit or shaded.
        const float p = draw.next_float();
        // The ends snap to exact values: a draw of 0.05 becomes 0, 0.95 becomes 1, and 0.5 stays.
        // One side of such a sample then has no share at all.
        state.p_sun.push_back(p < 0.1f ? 0.0f : p > 0.9f ? 1.0f : p);
        state.sunlit.converged.push_back(draw.next_float() < 0.8f);
        state.shaded.converged.push_back(draw.next_float() < 0.8f);
    }
    // The fields draw from the same generator after the per-sample loop, so changing the order of
    // the draws changes the state that a seed gives.
    for (turbid::TurbidStateSoA* side : {&state.sunlit, &state.shaded}) {
        for (std::vector<float>& field : side->fields) {
            for (size_t s = 0; s < n; ++s) field.push_back(250.0f + 60.0f * draw.next_float());
        }
    }
    return state;
}

// The three buffers a reduction input points to. The owner of this struct has to outlive the call
// that reads them.
struct DeviceState {
    Buffer values, convergence, offsets;
};

DeviceState upload(VulkanContext& context, const turbid::TurbidState& state, const std::vector<uint64_t>& offsets) {
    const std::vector<float> planes = state.pack_host_values();
    std::vector<uint32_t> words;
    for (size_t s = 0; s < state.p_sun.size(); ++s) {
        // One word per sample: bit 0 is the sunlit flag and bit 1 the shaded one, so 3 means both
        // converged and 2 only the shaded side.
        words.push_back(uint32_t{state.sunlit.converged[s]} | uint32_t{state.shaded.converged[s]} << 1);
    }
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Values and flag words take 4 bytes each, offsets 8. Vulkan allows no buffer of size 0, so a
    // state without samples still gets one flag word.
    DeviceState d{Buffer(context, 4 * planes.size(), kStorage, kHostCoherentMemory),
                  Buffer(context, 4 * std::max<size_t>(words.size(), 1), kStorage, kHostCoherentMemory),
                  Buffer(context, 8 * offsets.size(), kStorage, kHostCoherentMemory)};
    d.values.upload(planes.data(), d.values.size, 0);
    if (!words.empty()) d.convergence.upload(words.data(), 4 * words.size(), 0);
    d.offsets.upload(offsets.data(), d.offsets.size, 0);
    return d;
}

// The tolerance is relative, with a floor for values near 0: a host value of 300 allows 0.003, and
// a host value of 0 allows 1e-8.
void expect_near_relative(double device, double host, const std::string& what) {
    EXPECT_NEAR(device, host, 1e-5 * std::max(std::fabs(host), 1e-3)) << what;
}

TEST_F(TurbidKernelTest, RandomStatesReduceAsTheHostGroupReduction) {
    Pcg32 draw;
    draw.seed(73, 2);
    turbid::TurbidState state = random_state(400, draw);
    // Groups of 1, 0, 57, 142 and the rest; one group empty, the first
    // without leaf area (zero moments, not a division by 0).
    state.sample_weights[0] = 0.0f;
    // Group g covers the samples from offsets[g] up to but not including offsets[g + 1], so six
    // offsets make five groups.
    const std::vector<uint64_t> offsets{0, 1, 1, 58, 200, 400};
    // Deliberately out of order: the results must follow the order of the request, not that of the
    // codes.
    const std::vector<uint8_t> codes{6, 0, 14, 3};
    const DeviceState d = upload(*context, state, offsets);
    const TurbidStateReductionInput input{&d.values, &d.convergence, &d.offsets, 400, 5, codes};
    const std::vector<turbid::TurbidStateGroup> groups =
        reduce_turbid_state_fields(*context, handles, shipped("turbid_state"), input);
    ASSERT_EQ(groups.size(), 5u);
    std::vector<turbid::TurbidStateField> fields;
    for (const uint8_t c : codes) fields.push_back(static_cast<turbid::TurbidStateField>(c));
    for (size_t g = 0; g < groups.size(); ++g) {
        const turbid::TurbidStateGroup host =
            turbid::reduce_turbid_state_group(state, offsets[g], offsets[g + 1], fields);
        const turbid::TurbidStateGroup& device = groups[g];
        const std::string group = "group " + std::to_string(g);
        // Support and converged are counts and must match exactly; only the sums and means get a
        // tolerance.
        EXPECT_EQ(device.support, host.support) << group;
        EXPECT_EQ(device.converged, host.converged) << group;
        expect_near_relative(device.leaf_area, host.leaf_area, group + " leaf area");
        expect_near_relative(device.p_sun, host.p_sun, group + " p_sun");
        ASSERT_EQ(device.fields.size(), codes.size());
        for (size_t f = 0; f < codes.size(); ++f) {
            const turbid::TurbidStateFieldMoments& a = device.fields[f];
            const turbid::TurbidStateFieldMoments& b = host.fields[f];
            const std::string field = group + " field " + std::to_string(codes[f]);
            EXPECT_EQ(a.field, codes[f]);
            expect_near_relative(a.mean, b.mean, field + " mean");
            expect_near_relative(a.sunlit_mean, b.sunlit_mean, field + " sunlit mean");
            expect_near_relative(a.shaded_mean, b.shaded_mean, field + " shaded mean");
            expect_near_relative(a.second_moment, b.second_moment, field + " second moment");
            // The variance has only its lower bound checked. It is small beside the second moment:
            // near 280 squared, or 78400, the allowed 1e-5 is already 0.78, which says little
            // about a group of one sample.
            EXPECT_GE(a.variance, 0.0);
        }
    }
}

TEST_F(TurbidKernelTest, EqualValuesHaveNoVarianceAndASecondCallReusesThePipeline) {
    Pcg32 draw;
    draw.seed(73, 3);
    turbid::TurbidState state = random_state(3, draw);
    for (turbid::TurbidStateSoA* side : {&state.sunlit, &state.shaded}) {
        // With one value on both sides and in every sample, neither the weights nor the sunlit
        // shares can move the mean.
        for (std::vector<float>& field : side->fields) field.assign(3, 301.7f);
    }
    const std::vector<uint64_t> offsets{0, 3};
    const DeviceState d = upload(*context, state, offsets);
    const std::vector<uint8_t> temperature{6};
    const std::vector<turbid::TurbidStateGroup> groups = reduce_turbid_state_fields(
        *context, handles, shipped("turbid_state"), {&d.values, &d.convergence, &d.offsets, 3, 1, temperature});
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].fields.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(groups[0].fields[0].mean), 301.7f);
    // The device's moments are floats: equal values leave at most the
    // rounding of the second moment, never a negative variance.
    EXPECT_GE(groups[0].fields[0].variance, 0.0);
    // For 301.7 the second moment is about 91023, so the bound comes to about 0.043.
    EXPECT_LE(groups[0].fields[0].variance, 4 * FLT_EPSILON * groups[0].fields[0].second_moment);
    const VkPipeline pipeline = handles.pipeline(kTurbidStatePipelineSlot);
    // Without this check, two null handles would pass the comparison at the end of the test.
    ASSERT_NE(pipeline, VK_NULL_HANDLE);

    // Another selection: the same pipeline, and a stale file is not read again.
    const std::vector<uint8_t> two{0, 1};
    const std::vector<turbid::TurbidStateGroup> again = reduce_turbid_state_fields(
        *context, handles, shipped("turbid_field_lookup"), {&d.values, &d.convergence, &d.offsets, 3, 1, two});
    // Two fields now, where the first call had one: the number of fields is not fixed in the
    // cached pipeline.
    EXPECT_EQ(again[0].fields.size(), 2u);
    EXPECT_EQ(handles.pipeline(kTurbidStatePipelineSlot), pipeline);
}

TEST_F(TurbidKernelTest, NoFieldOrNoGroupMakesNothingAndReturnsEmptyGroups) {
    // No buffers are needed when nothing is reduced: none are bound.
    const TurbidStateReductionInput no_fields{nullptr, nullptr, nullptr, 10, 3, {}};
    const std::vector<turbid::TurbidStateGroup> groups =
        reduce_turbid_state_fields(*context, handles, shipped("turbid_state"), no_fields);
    ASSERT_EQ(groups.size(), 3u);
    for (const turbid::TurbidStateGroup& g : groups) {
        EXPECT_EQ(g.leaf_area, 0.0);
        EXPECT_EQ(g.support, 0u);
        EXPECT_EQ(g.converged, 0u);
        EXPECT_TRUE(g.fields.empty());
    }
    // The other way round: a field is asked for but there are no groups, so the result itself is
    // empty.
    const std::vector<uint8_t> one{6};
    EXPECT_TRUE(
        reduce_turbid_state_fields(*context, handles, shipped("turbid_state"), {nullptr, nullptr, nullptr, 10, 0, one})
            .empty());
    // Neither call got as far as making a pipeline.
    EXPECT_TRUE(handles.empty(kTurbidStatePipelineSlot));
}

TEST_F(TurbidKernelTest, AFailedStepCachesNothingAndTheNextCallBuildsThePipeline) {
    TempDir dir;
    const fs::path path = dir.path / "turbid_state.spv";
    // A valid program under the wrong name, so the load fails at the pin.
    write_bytes(path, file_bytes(shipped("turbid_field_assemble")));
    Pcg32 draw;
    draw.seed(73, 4);
    const turbid::TurbidState state = random_state(5, draw);
    const std::vector<uint64_t> offsets{0, 5};
    const DeviceState d = upload(*context, state, offsets);
    const std::vector<uint8_t> one{6};
    const TurbidStateReductionInput input{&d.values, &d.convergence, &d.offsets, 5, 1, one};
    EXPECT_RUNTIME_ERROR(reduce_turbid_state_fields(*context, handles, path.string(), input),
                         "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was "
                         "performed.");
    // Unlike the field kernel, which keeps its layouts after a stale file, the reduction leaves
    // even the layout slots empty.
    for (size_t slot : {kTurbidStateSetLayoutSlot, kTurbidStatePipelineLayoutSlot, kTurbidStatePipelineSlot}) {
        EXPECT_TRUE(handles.empty(slot)) << slot;
    }
    // The shipped file passes its pin now, which moves the failure on to the descriptor pool.
    context->fail_next_call("vkCreateDescriptorPool", VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_RUNTIME_ERROR(reduce_turbid_state_fields(*context, handles, shipped("turbid_state"), input),
                         "Vulkan Turbid state: descriptor pool failed");
    // The injected error is used up, so the same input now succeeds after two failures, with all
    // five samples counted in the one group.
    EXPECT_EQ(reduce_turbid_state_fields(*context, handles, shipped("turbid_state"), input)[0].support, 5u);
}

}  // namespace
}  // namespace orvik::vulkan

#undef EXPECT_RUNTIME_ERROR
