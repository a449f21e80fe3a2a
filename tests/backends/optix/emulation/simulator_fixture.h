// A Simulator and an empty scene on a fresh emulated device, and the
// download of device values; the launch tests fill the scene in SetUp.
#pragma once

#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace orvik::optix::testing_support {

class EmulatedSimulatorTest : public testing::Test {
protected:
    void SetUp() override {
        emulation::reset();
        context_ = std::make_unique<OptiXContext>(0, "");
        simulator_ = std::make_unique<Simulator>(*context_, ORVIK_NV_PROGRAMS_DIR);
        scene_ = std::make_unique<SceneManager>(*context_);
    }
    void TearDown() override {
        scene_.reset();
        simulator_.reset();
        context_.reset();
        emulation::reset();
    }

    template <typename T = float>
    static std::vector<T> download(CUdeviceptr address, std::size_t n) {
        std::vector<T> values(n);
        EXPECT_EQ(
            cudaMemcpy(values.data(), reinterpret_cast<const void*>(address), n * sizeof(T), cudaMemcpyDeviceToHost),
            cudaSuccess);
        return values;
    }

    std::unique_ptr<OptiXContext> context_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<SceneManager> scene_;
};

}  // namespace orvik::optix::testing_support
