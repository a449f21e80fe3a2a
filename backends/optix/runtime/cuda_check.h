// One checking helper for every CUDA runtime call.
#pragma once

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>

namespace orvik::optix {

// Throws std::runtime_error "CUDA: <tag> - <error text>" unless status is cudaSuccess.
inline void cuda_check(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) {
        throw std::runtime_error(std::string("CUDA: ") + tag + " - " + cudaGetErrorString(status));
    }
}

}  // namespace orvik::optix
