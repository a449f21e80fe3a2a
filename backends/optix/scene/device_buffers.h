// Raw device allocations of the scene: checked allocation and upload under
// one tag, and the release that forgets the address.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// Releases `address` (status ignored) and sets it to 0.
void release_device(CUdeviceptr& address) noexcept;

// Allocates `bytes` into `address` (which must be 0), checked with `tag`.
void allocate_device(CUdeviceptr& address, size_t bytes, const char* tag);

// Allocates `bytes` into `address` (which must be 0) and copies `host`
// there; both steps are checked with `tag`. A failed copy leaves the
// allocation in `address` for its owner to release.
void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* tag);

// As upload_device with separate tags for the allocation and the copy.
void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* allocate_tag,
                   const char* upload_tag);

// A temporary build buffer, released on every exit of the call that made it.
class ScopedDeviceBuffer {
public:
    ScopedDeviceBuffer(size_t bytes, const char* tag);
    ~ScopedDeviceBuffer() { release_device(address_); }
    ScopedDeviceBuffer(const ScopedDeviceBuffer&) = delete;
    ScopedDeviceBuffer& operator=(const ScopedDeviceBuffer&) = delete;
    CUdeviceptr address() const { return address_; }

private:
    CUdeviceptr address_ = 0;
};

}  // namespace orvik::optix
