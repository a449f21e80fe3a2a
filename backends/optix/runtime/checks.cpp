/*
 * Turns failed CUDA and OptiX statuses into std::runtime_error; a success status builds no string
 * and makes no runtime call.
 */
#include "backends/optix/runtime/checks.h"

#include <stdexcept>
#include <string>

namespace orvik::optix {

std::string cuda_error_text(cudaError_t status) {
    if (status == cudaErrorInsufficientDriver) {
        // Starts at -1 so that only a version the runtime itself reported as 0 selects the special
        // text; a failed query falls through to cudaGetErrorString.
        int version = -1;
        if (cudaDriverGetVersion(&version) == cudaSuccess && version == 0) return "no NVIDIA driver was found";
    }
    return cudaGetErrorString(status);
}

void cuda_check(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw std::runtime_error(std::string("CUDA: ") + tag + " - " + cuda_error_text(status));
}

void optix_check(OptixResult result, const char* tag) {
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("OptiX: ") + tag + " (" + std::to_string(static_cast<int>(result)) + ")");
    }
}

void tagged_cuda_check(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw std::runtime_error(std::string(tag) + ": " + cuda_error_text(status));
}

}  // namespace orvik::optix
