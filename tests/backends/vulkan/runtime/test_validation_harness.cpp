// The harness itself: a test that breaks a Vulkan rule must fail. The broken
// tests are disabled and run in a child process of this executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "backends/vulkan/runtime/context.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

TEST(BrokenOnPurpose, DISABLED_InvalidParameter) {
    VulkanContext context(0, "");
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 64;
    info.usage = 0;  // at least one usage bit is required
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(context.device(), &info, nullptr, &buffer) == VK_SUCCESS) {
        vkDestroyBuffer(context.device(), buffer, nullptr);
    }
}

TEST(BrokenOnPurpose, DISABLED_ObjectAliveAtDeviceDestruction) {
    VulkanContext context(0, "");
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 64;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer leaked = VK_NULL_HANDLE;
    vkCreateBuffer(context.device(), &info, nullptr, &leaked);
}

// Runs this executable with the arguments, environment assignments in front;
// returns its exit status and output.
std::pair<int, std::string> run_self(const std::string& environment, const std::string& arguments) {
    const std::string command =
        environment + " " + std::filesystem::read_symlink("/proc/self/exe").string() + " " + arguments + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
    return {pclose(child), output};
}

using ValidationHarnessTest = testing::DeviceTest;

TEST_F(ValidationHarnessTest, FailsATestDuringWhichAnErrorWasLogged) {
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    if (layers == nullptr || std::strstr(layers, "VK_LAYER_KHRONOS_validation") == nullptr) {
        GTEST_SKIP() << "the validation layer is not enabled in this environment";
    }
    struct Case {
        const char* test;
        const char* vuid;
    };
    const Case cases[] = {
        {"DISABLED_InvalidParameter", "VUID-VkBufferCreateInfo-None-09500"},
        {"DISABLED_ObjectAliveAtDeviceDestruction", "VUID-vkDestroyDevice-device-05137"},
    };
    for (const Case& c : cases) {
        const auto [status, output] =
            run_self("", std::string("--gtest_also_run_disabled_tests --gtest_filter=BrokenOnPurpose.") + c.test);
        EXPECT_NE(status, 0) << c.test << " passed:\n" << output;
        EXPECT_THAT(output, ::testing::HasSubstr(c.vuid)) << c.test;
        EXPECT_THAT(output, ::testing::HasSubstr("[  FAILED  ] BrokenOnPurpose.")) << c.test;
    }
}

// The loader of the child finds no driver: a device test skips, or fails
// under CI=true.
TEST(DeviceTestRule, WithoutADeviceSkipsOrFailsUnderCi) {
    struct Case {
        const char* ci;
        const char* outcome;
    };
    const Case cases[] = {{"CI=true", "[  FAILED  ]"}, {"CI=", "[  SKIPPED ]"}};
    for (const Case& c : cases) {
        const auto [status, output] = run_self(std::string("VK_DRIVER_FILES=/nonexistent/icd.json ") + c.ci,
                                               "--gtest_filter=ContextTest.SubmissionsRunOneAfterAnother");
        EXPECT_THAT(output, ::testing::HasSubstr(c.outcome)) << c.ci << "\n" << output;
        EXPECT_EQ(status != 0, std::string(c.outcome) == "[  FAILED  ]") << c.ci;
    }
}

}  // namespace
}  // namespace orvik::vulkan
