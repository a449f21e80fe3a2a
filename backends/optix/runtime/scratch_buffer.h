// A device allocation that one launcher owns for the length of a call and
// frees on every exit, its failures reported through the launcher's own
// error (Errors::fail(tag, status), Errors::allocation_tag).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>

namespace orvik::optix {

template <class Errors>
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer() {
        if (memory_ != nullptr) cudaFree(memory_);
    }
    // Allocates count elements of T (at least one, so that an empty table
    // still has an address), then copies count from host when given.
    template <class T>
    T* make(std::size_t count, const T* host = nullptr, const char* upload_tag = nullptr) {
        check(cudaMalloc(&memory_, sizeof(T) * (count > 0 ? count : 1)), Errors::allocation_tag);
        if (host != nullptr && count > 0) {
            check(cudaMemcpy(memory_, host, sizeof(T) * count, cudaMemcpyHostToDevice), upload_tag);
        }
        return static_cast<T*>(memory_);
    }

private:
    static void check(cudaError_t status, const char* tag) {
        if (status != cudaSuccess) Errors::fail(tag, status);
    }

    void* memory_ = nullptr;
};

}  // namespace orvik::optix
