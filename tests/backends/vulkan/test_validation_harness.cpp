// The test harness of the Vulkan tests, and tests of the harness itself.
//
// The validation layer (switched on through the loader's environment) logs to
// a file of this process; a listener fails the test during which an error
// was logged. Tests that break a rule on purpose are disabled and run in a
// child process of this executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/device_info.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan::testing {

const std::string& missing_device_reason() {
    static const std::string reason = [] {
        try {
            for (const VulkanDeviceInfo& d : describe_vulkan_devices()) {
                if (d.compatible) return std::string();
            }
            return std::string("no Vulkan device supports acceleration structures and ray query");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

void DeviceTest::SetUp() {
    const std::string& reason = missing_device_reason();
    if (reason.empty()) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "CI=true and no usable Vulkan device: " << reason;
    GTEST_SKIP() << reason;
}

namespace {

class ValidationLogListener : public ::testing::EmptyTestEventListener {
public:
    explicit ValidationLogListener(std::string path) : path_(std::move(path)) {}

    // The layer reopens (and truncates) its log with every instance, so the
    // log is emptied before each test and read whole after it; a writer
    // still holding its old position leaves zeros in front, nothing else.
    void OnTestStart(const ::testing::TestInfo&) override { std::ofstream(path_, std::ios::trunc).close(); }

    // End events run in reverse order of the listeners, so this one runs
    // before the result printer and the failure shows in the test's line.
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string logged = text.str();
        logged.erase(std::remove(logged.begin(), logged.end(), '\0'), logged.end());
        if (logged.find("Validation Error") != std::string::npos) {
            ADD_FAILURE() << "the Vulkan validation layer logged errors during this test:\n" << logged;
        }
    }

private:
    std::string path_;
};

// Installed before main runs: the layer must know its log before any
// instance exists. The log is removed when the process ends.
class ValidationLog {
public:
    ValidationLog() {
        char pattern[] = "/tmp/orvik-vulkan-validation-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        setenv("VK_KHRONOS_VALIDATION_LOG_FILENAME", path_.c_str(), 1);
        ::testing::UnitTest::GetInstance()->listeners().Append(new ValidationLogListener(path_));
    }
    ~ValidationLog() { unlink(path_.c_str()); }

private:
    std::string path_;
};

const ValidationLog validation_log;

}  // namespace

std::pair<int, std::string> run_self(const std::string& environment, const std::string& arguments) {
    // The child runs the one test it is given, not this process's shard of them.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " +
                                environment + " " + std::filesystem::read_symlink("/proc/self/exe").string() + " " +
                                arguments + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
    return {pclose(child), output};
}

}  // namespace orvik::vulkan::testing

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

using testing::run_self;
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
