#include "backends/optix/scene/device_buffers.h"

#include "backends/optix/runtime/checks.h"

namespace orvik::optix {

void release_device(CUdeviceptr& address) noexcept {
    if (address != 0) cudaFree(reinterpret_cast<void*>(address));
    address = 0;
}

void allocate_device(CUdeviceptr& address, size_t bytes, const char* tag) {
    void* memory = nullptr;
    cuda_check(cudaMalloc(&memory, bytes), tag);
    address = reinterpret_cast<CUdeviceptr>(memory);
}

void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* tag) {
    upload_device(address, host, bytes, tag, tag);
}

void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* allocate_tag,
                   const char* upload_tag) {
    allocate_device(address, bytes, allocate_tag);
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(address), host, bytes, cudaMemcpyHostToDevice), upload_tag);
}

ScopedDeviceBuffer::ScopedDeviceBuffer(size_t bytes, const char* tag) { allocate_device(address_, bytes, tag); }

}  // namespace orvik::optix
