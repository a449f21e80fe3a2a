// What the Vulkan tests share (defined with the harness).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

namespace orvik::vulkan::testing {

// The module's tracing program.
inline const std::string kTraceShader = std::string(ORVIK_SPIRV_DIR) + "/trace.spv";

// Empty when a device that runs the backend is present, else why not.
const std::string& missing_device_reason();

// Tests that need a device: without one they skip with the reason, or fail
// when CI=true, where a missing device means a broken runner.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvik-vulkan-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Runs this test executable with the arguments, environment assignments in
// front; returns its exit status and output.
std::pair<int, std::string> run_self(const std::string& environment, const std::string& arguments);

}  // namespace orvik::vulkan::testing
