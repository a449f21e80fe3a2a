// The harness itself: a test that breaks a Vulkan rule must fail. The broken
// tests are disabled and run in a child process of this executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
        const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() +
                                    " --gtest_also_run_disabled_tests --gtest_filter=BrokenOnPurpose." + c.test + " 2>&1";
        FILE* child = popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string output;
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
        const int status = pclose(child);
        EXPECT_NE(status, 0) << c.test << " passed:\n" << output;
        EXPECT_THAT(output, ::testing::HasSubstr(c.vuid)) << c.test;
        EXPECT_THAT(output, ::testing::HasSubstr("[  FAILED  ] BrokenOnPurpose.")) << c.test;
    }
}

}  // namespace
}  // namespace orvik::vulkan
