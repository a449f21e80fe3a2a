/*
 * Moves scene data into CUDA memory that the caller owns through a CUdeviceptr or a DeviceCopy.
 * The larger operations are built from the smaller ones: a replace releases and then uploads, and
 * an upload allocates and then copies. Address 0 stands for no allocation, so a release can be
 * repeated. Failed calls reach cuda_check with the caller's tag, except the frees in
 * release_device, whose status is dropped.
 */
#include "backends/optix/scene/device_buffers.h"

#include "backends/optix/runtime/checks.h"

namespace orvik::optix {

void release_device(CUdeviceptr& address) noexcept {
    if (address != 0) cudaFree(reinterpret_cast<void*>(address));
    address = 0;
}

void release_device_checked(CUdeviceptr& address, const char* tag) {
    if (address == 0) return;
    const cudaError_t status = cudaFree(reinterpret_cast<void*>(address));
    // Cleared before the status check, so a throw cannot leave an address that a later release
    // would free a second time.
    address = 0;
    cuda_check(status, tag);
}

void allocate_device(CUdeviceptr& address, size_t bytes, const char* tag) {
    void* memory = nullptr;
    cuda_check(cudaMalloc(&memory, bytes), tag);
    address = reinterpret_cast<CUdeviceptr>(memory);
}

void copy_to_device(CUdeviceptr address, const void* host, size_t bytes, const char* tag) {
    if (bytes == 0) return;
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(address), host, bytes, cudaMemcpyHostToDevice), tag);
}

void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* tag) {
    upload_device(address, host, bytes, tag, tag);
}

void upload_device(CUdeviceptr& address, const void* host, size_t bytes, const char* allocate_tag,
                   const char* upload_tag) {
    allocate_device(address, bytes, allocate_tag);
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(address), host, bytes, cudaMemcpyHostToDevice), upload_tag);
}

void replace_device_copy(DeviceCopy& copy, const void* host, size_t count, size_t element_bytes,
                         const char* release_tag, const char* allocate_tag, const char* upload_tag) {
    // The count is restored only after the upload has succeeded; a throw in between leaves 0, not
    // a count of elements that were never written.
    copy.count = 0;
    if (release_tag != nullptr) {
        release_device_checked(copy.address, release_tag);
    } else {
        release_device(copy.address);
    }
    if (count == 0) return;
    upload_device(copy.address, host, count * element_bytes, allocate_tag, upload_tag);
    copy.count = count;
}

void write_device_copy(DeviceCopy& copy, const void* host, size_t count, size_t element_bytes, const char* allocate_tag,
                       const char* upload_tag) {
    // Rewriting 100 elements with 100 reuses the allocation, while 101 replaces it. Element size
    // is not compared, so a copy must keep one element size.
    if (copy.address == 0 || copy.count != count) {
        release_device(copy);
        allocate_device(copy.address, count * element_bytes, allocate_tag);
        copy.count = count;
    }
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(copy.address), host, count * element_bytes, cudaMemcpyHostToDevice),
               upload_tag);
}

ScopedDeviceBuffer::ScopedDeviceBuffer(size_t bytes, const char* tag) { allocate_device(address_, bytes, tag); }

}  // namespace orvik::optix
