// GoogleTest entry point of the device-layer tests, without an interpreter.
// The validation layer (enabled through the loader's environment) logs to a
// file of this process; a listener fails the test during which an error was
// logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace orvik::vulkan::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char path[] = "/tmp/orvik-vulkan-validation-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::cerr << "cannot create the validation log\n";
        return 1;
    }
    close(fd);
    setenv("VK_KHRONOS_VALIDATION_LOG_FILENAME", path, 1);
    const char* layers = std::getenv("VK_INSTANCE_LAYERS");
    if (layers == nullptr || std::strstr(layers, "VK_LAYER_KHRONOS_validation") == nullptr) {
        std::cerr << "note: the validation layer is off; ctest and ./dev test turn it on\n";
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new orvik::vulkan::testing::ValidationLogListener(path));
    const int status = RUN_ALL_TESTS();
    unlink(path);
    return status;
}
