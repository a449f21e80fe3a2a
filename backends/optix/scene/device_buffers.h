// Raw device allocations of the scene: checked allocation and upload under
// one tag, and the release that forgets the address.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// Releases `address` (status ignored) and sets it to 0.
void release_device(CUdeviceptr& address) noexcept;

// Releases `address`, forgets it, then throws "CUDA: <tag> - <text>" when
// the release failed (the address is forgotten either way).
void release_device_checked(CUdeviceptr& address, const char* tag);

// Allocates `bytes` into `address` (which must be 0), checked with `tag`.
void allocate_device(CUdeviceptr& address, size_t bytes, const char* tag);

// Allocates `bytes` into `address` (which must be 0) and copies `host`
// there; both steps are checked with `tag`. A failed copy leaves the
// allocation in `address` for its owner to release.
void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* tag);

// Copies `bytes` from `host` into the allocation at `address`, checked with
// `tag`; nothing for 0 bytes.
void copy_to_device(CUdeviceptr address, const void* host, size_t bytes, const char* tag);

// As upload_device with separate tags for the allocation and the copy.
void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* allocate_tag,
                   const char* upload_tag);

// A device array of the scene with its element count (0: none).
struct DeviceCopy {
    CUdeviceptr address = 0;
    size_t count = 0;
};

// Releases the copy (checked with release_tag; unchecked when it is null)
// and forgets it; then, for a non-zero count, allocates count elements of
// element_bytes (allocate_tag) and copies them from host (upload_tag).
void replace_device_copy(DeviceCopy& copy, const void* host, size_t count, size_t element_bytes,
                         const char* release_tag, const char* allocate_tag, const char* upload_tag);

template <class T>
void replace_device_copy(DeviceCopy& copy, const std::vector<T>& host, const char* release_tag,
                         const char* allocate_tag, const char* upload_tag) {
    replace_device_copy(copy, host.data(), host.size(), sizeof(T), release_tag, allocate_tag, upload_tag);
}

// Writes count elements in place when the copy already holds that many,
// else releases it (unchecked) and allocates anew (allocate_tag) first.
void write_device_copy(DeviceCopy& copy, const void* host, size_t count, size_t element_bytes, const char* allocate_tag,
                       const char* upload_tag);

// Releases the copy (unchecked) and forgets it.
inline void release_device(DeviceCopy& copy) noexcept {
    release_device(copy.address);
    copy.count = 0;
}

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
