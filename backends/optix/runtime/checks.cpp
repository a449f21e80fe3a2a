#include "backends/optix/runtime/checks.h"

#include <stdexcept>
#include <string>

namespace orvik::optix {

void cuda_check(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) {
        throw std::runtime_error(std::string("CUDA: ") + tag + " - " + cudaGetErrorString(status));
    }
}

void optix_check(OptixResult result, const char* tag) {
    if (result != OPTIX_SUCCESS) {
        throw std::runtime_error(std::string("OptiX: ") + tag + " (" + std::to_string(static_cast<int>(result)) + ")");
    }
}

void tagged_cuda_check(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw std::runtime_error(std::string(tag) + ": " + cudaGetErrorString(status));
}

}  // namespace orvik::optix
