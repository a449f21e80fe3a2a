// What the module's device Turbid stages hand the state commits: the shared
// staged records over a move-only owner of one raw device allocation, so a
// record released without commit frees exactly what the commit did not adopt.
#pragma once

#include <utility>

#include "backends/optix/optix_api/optix_api.h"
#include "backends/optix/scene/device_buffers.h"
#include "turbid/staged_state.h"

namespace orvik::optix {

// One device allocation (0: none), freed when the owner goes while it holds one.
class OwnedDeviceBuffer {
public:
    OwnedDeviceBuffer() = default;
    explicit OwnedDeviceBuffer(CUdeviceptr address) : address_(address) {}
    OwnedDeviceBuffer(OwnedDeviceBuffer&& other) noexcept : address_(std::exchange(other.address_, 0)) {}
    OwnedDeviceBuffer& operator=(OwnedDeviceBuffer&& other) noexcept {
        if (this != &other) {
            release_device(address_);
            address_ = std::exchange(other.address_, 0);
        }
        return *this;
    }
    OwnedDeviceBuffer(const OwnedDeviceBuffer&) = delete;
    OwnedDeviceBuffer& operator=(const OwnedDeviceBuffer&) = delete;
    ~OwnedDeviceBuffer() { release_device(address_); }

    CUdeviceptr get() const { return address_; }
    // Hands the allocation over and forgets it.
    CUdeviceptr release() noexcept { return std::exchange(address_, 0); }

private:
    CUdeviceptr address_ = 0;
};

using OptixStagedTurbidState = turbid::DeviceStagedTurbidState<OwnedDeviceBuffer>;
using OptixStagedTurbidRadiation = turbid::DeviceStagedTurbidRadiation<OwnedDeviceBuffer>;

}  // namespace orvik::optix
