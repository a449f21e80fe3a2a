// Scoped device buffers of the CUDA host code: one allocation each, whole-
// array transfers, failures worded "<fixed tag>: <CUDA text>", released once.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "backends/optix/runtime/checks.h"

namespace orvik::optix {

// The tags of one holder family; clear is null where the family has none.
struct DeviceArrayTags {
    const char* allocate;
    const char* upload;
    const char* download;
    const char* clear;
};

inline constexpr DeviceArrayTags kDeviceArrayTags{"cudaMalloc", "cudaMemcpy H2D", "cudaMemcpy D2H", nullptr};
inline constexpr DeviceArrayTags kSifDeviceArrayTags{"cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemcpy SIF D2H",
                                                     "cudaMemset SIF"};
inline constexpr DeviceArrayTags kSifProcessDeviceArrayTags{"cudaMalloc(SIF)", "cudaMemcpy(SIF H2D)",
                                                            "cudaMemcpy(SIF D2H)", nullptr};

template <typename T, const DeviceArrayTags& Tags>
struct ScopedDeviceArray {
    T* data = nullptr;
    std::uint64_t count = 0;

    // Allocates count elements; throws "<allocate tag>: <text>" owning nothing.
    explicit ScopedDeviceArray(std::uint64_t n) : count(n) {
        void* memory = nullptr;
        tagged_cuda_check(cudaMalloc(&memory, bytes()), Tags.allocate);
        data = static_cast<T*>(memory);
    }
    ScopedDeviceArray(ScopedDeviceArray&& other) noexcept : data(other.data), count(other.count) {
        other.data = nullptr;
    }
    ScopedDeviceArray(const ScopedDeviceArray&) = delete;
    ScopedDeviceArray& operator=(const ScopedDeviceArray&) = delete;
    ScopedDeviceArray& operator=(ScopedDeviceArray&&) = delete;
    ~ScopedDeviceArray() {
        if (data != nullptr) cudaFree(data);
    }

    std::uint64_t bytes() const { return count * sizeof(T); }

    // Copies the first count elements of host to the device. A host buffer
    // shorter than the array is refused before any copy: reading past it
    // would upload whatever lies behind it.
    void upload(std::span<const T> host) const {
        require_covers(host.size(), Tags.upload);
        tagged_cuda_check(cudaMemcpy(data, host.data(), bytes(), cudaMemcpyHostToDevice), Tags.upload);
    }
    // Copies the whole array into the first count elements of host; a
    // shorter host buffer is refused before any copy.
    void download(std::span<T> host) const {
        require_covers(host.size(), Tags.download);
        tagged_cuda_check(cudaMemcpy(host.data(), data, bytes(), cudaMemcpyDeviceToHost), Tags.download);
    }
    // The whole array in a new host vector.
    std::vector<T> to_host() const {
        std::vector<T> host(count);
        download(host);
        return host;
    }
    // Sets every byte to zero (only the families that clear).
    void clear() const
        requires(Tags.clear != nullptr)
    {
        tagged_cuda_check(cudaMemset(data, 0, bytes()), Tags.clear);
    }

private:
    void require_covers(size_t host_count, const char* tag) const {
        if (host_count < count) {
            throw std::runtime_error(std::string(tag) + ": host buffer of " + std::to_string(host_count) +
                                     " elements is shorter than the device array of " + std::to_string(count));
        }
    }
};

// Flags (unsigned 8-bit) and floats of the process executors.
template <typename T>
    requires(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, float>)
using DeviceArray = ScopedDeviceArray<T, kDeviceArrayTags>;

// 4-byte words (floats or unsigned counters) of the SIF source assembly.
template <typename T>
    requires(sizeof(T) == 4)
using SifDeviceArray = ScopedDeviceArray<T, kSifDeviceArrayTags>;

// Floats of the SIF process finalisation.
using SifProcessDeviceArray = ScopedDeviceArray<float, kSifProcessDeviceArrayTags>;

}  // namespace orvik::optix
