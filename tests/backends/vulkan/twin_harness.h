// The twin harness: runs a twin program over a table of cases on the device
// and compares its results with the C++ function on the same table.
//
// Integer and bit results must be equal; floats agree within a FloatBound.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "tests/backends/vulkan/twins/twin_records.h"
#include "tests/support/test_values.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan::testing {

using orvik::test::kInf;
using orvik::test::kNaN;

// 64-bit values travel as (low, high) words.
inline glsl::uvec2 words(uint64_t v) { return glsl::uvec2{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
inline uint64_t joined(glsl::uvec2 v) { return uint64_t{v.x} | (uint64_t{v.y} << 32); }
inline glsl::vec4 v4(Vec3f v) { return glsl::vec4{v.x, v.y, v.z, 0.0f}; }
inline Vec3f v3(glsl::vec4 v) { return Vec3f{v.x, v.y, v.z}; }

// A unit vector from two uniforms.
inline Vec3f unit_vector(float u1, float u2) {
    const float z = 1.0f - 2.0f * u1;
    const float r = std::sqrt(std::fmax(0.0f, 1.0f - z * z));
    return Vec3f{r * std::cos(kTwoPiF * u2), r * std::sin(kTwoPiF * u2), z};
}

// The path of a compiled twin program.
inline std::string twin_program(const std::string& name) {
    return std::string(ORVIK_TEST_SPIRV_DIR) + "/" + name + ".spv";
}

// The bytes of a table that a twin program reads beside its cases.
template <class T>
std::vector<uint8_t> table_bytes(const std::vector<T>& rows) {
    std::vector<uint8_t> bytes(sizeof(T) * rows.size());
    if (!bytes.empty()) std::memcpy(bytes.data(), rows.data(), bytes.size());
    return bytes;
}

// Runs program (at entry, with the specialization constant when given)
// once per case over a zeroed result table, with `tables` bound read-only
// from binding 2 on; returns one result per case.
template <class Result, class Case>
std::vector<Result> run_twin(VulkanContext& context, const std::string& program, const std::vector<Case>& cases,
                             const std::vector<std::vector<uint8_t>>& tables, const char* entry = "main",
                             std::optional<uint32_t> specialization = std::nullopt) {
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const uint32_t bindings = 2 + static_cast<uint32_t>(tables.size());
    PipelineFamily family;
    struct Release {
        VulkanContext& context;
        PipelineFamily& family;
        ~Release() { family.destroy(context.device()); }
    } release{context, family};
    const PipelineLayoutShape shape{bindings, false, sizeof(twins::TwinPush)};
    create_family_layouts(context, family, "twin", shape);
    family.pipelines.push_back(create_compute_pipeline(context, program, shape, entry, "twin", specialization));

    Buffer in(context, sizeof(Case) * cases.size(), kStorage, kHostCoherentMemory);
    Buffer out(context, sizeof(Result) * cases.size(), kStorage, kHostCoherentMemory);
    in.upload(cases.data(), in.size, 0);
    // Programs that accumulate start from zeros.
    const std::vector<uint8_t> zeros(out.size);
    out.upload(zeros.data(), out.size, 0);
    std::vector<std::unique_ptr<Buffer>> table_buffers;
    std::vector<StorageBinding> writes{{&in}, {&out}};
    for (const std::vector<uint8_t>& table : tables) {
        // An empty table still binds a buffer of one word.
        table_buffers.push_back(
            std::make_unique<Buffer>(context, table.empty() ? 4 : table.size(), kStorage, kHostCoherentMemory));
        if (!table.empty()) table_buffers.back()->upload(table.data(), table.size(), 0);
        writes.push_back({table_buffers.back().get()});
    }
    CallDescriptorSet set(context, family, bindings, false);
    set.write_storage_buffers(twins::kTwinCaseBinding, writes);
    const DispatchGrid grid = dispatch_grid(workgroup_count(cases.size(), twins::kTwinWorkgroupSize));
    const twins::TwinPush push{static_cast<uint32_t>(cases.size()), grid.x};
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        record_dispatch(command_buffer, family.pipelines[0], family.pipeline_layout, set.set, &push, sizeof push, grid);
        VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &to_host, 0, nullptr, 0, nullptr);
    });
    std::vector<Result> results(cases.size());
    out.download(results.data(), out.size, 0);
    return results;
}

template <class Result, class Case>
std::vector<Result> run_twin(VulkanContext& context, const std::string& program, const std::vector<Case>& cases,
                             const char* entry = "main", std::optional<uint32_t> specialization = std::nullopt) {
    return run_twin<Result>(context, program, cases, {}, entry, specialization);
}

// When a device float agrees with its host twin: equal (NaN with NaN), or
// within ulps units in the last place, or within relative x |host|, or
// within absolute of it (values near 0, where ulps shrink).
struct FloatBound {
    int32_t ulps = 4;
    float relative = 2e-6f;
    float absolute = 1e-7f;
};

// The bound of a C++ function computed in double: 1e-5 relative.
inline constexpr FloatBound kDoubleHostBound{4, 1e-5f, 1e-7f};
// The leaf solves iterate on exp, a few ulps from the host's.
inline constexpr FloatBound kSolveBound{16, 2e-4f, 1e-6f};

// Distance in units in the last place between two finite floats of any sign.
inline int64_t ulp_distance(float a, float b) {
    auto ordered = [](float f) {
        int32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return bits < 0 ? int64_t{INT32_MIN} - bits : int64_t{bits};
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

inline bool floats_agree(float device, float host, FloatBound bound) {
    if (std::isnan(device) || std::isnan(host)) return std::isnan(device) && std::isnan(host);
    if (device == host) return true;
    if (std::isinf(device) || std::isinf(host)) return false;
    const float difference = std::fabs(device - host);
    return ulp_distance(device, host) <= bound.ulps || difference <= bound.relative * std::fabs(host) ||
           difference <= bound.absolute;
}

// The disagreements of one run, each named by its value and case.
class TwinComparison {
public:
    template <class T>
    void exact(const char* what, size_t i, T device, T host) {
        if (!(device == host)) note(what, i, device, host);
    }
    // Floats compared bit for bit (results of integer arithmetic).
    void bits(const char* what, size_t i, float device, float host) {
        if (std::memcmp(&device, &host, sizeof device) != 0) note(what, i, device, host);
    }
    void close(const char* what, size_t i, float device, float host, FloatBound bound = {}) {
        if (!floats_agree(device, host, bound)) note(what, i, device, host);
    }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    template <class T>
    void note(const char* what, size_t i, T device, T host) {
        std::ostringstream text;
        text.precision(9);
        text << what << " of case " << i << ": device " << device << ", host " << host;
        failures_.push_back(text.str());
    }
    std::vector<std::string> failures_;
};

// Prints at most a few disagreements with their total.
inline std::string describe(const TwinComparison& comparison) {
    std::string text = std::to_string(comparison.failures().size()) + " disagreements";
    for (size_t i = 0; i < comparison.failures().size() && i < 12; ++i) text += "\n  " + comparison.failures()[i];
    return text;
}

// Tests that run twin programs, each with its own context.
class TwinTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) context = std::make_unique<VulkanContext>(0, "");
    }
    std::unique_ptr<VulkanContext> context;
};

}  // namespace orvik::vulkan::testing
