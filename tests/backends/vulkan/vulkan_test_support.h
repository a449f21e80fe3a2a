// What the Vulkan tests share (defined with the harness).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvik::vulkan::testing {

// Empty when a device that runs the backend is present, else why not.
const std::string& missing_device_reason();

// Tests that need a device: without one they skip with the reason, or fail
// when CI=true, where a missing device means a broken runner.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace orvik::vulkan::testing
