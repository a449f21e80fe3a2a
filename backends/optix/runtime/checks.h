// The two checks behind every CUDA runtime and OptiX call of the module, and
// the "<tag>: <CUDA text>" form of the device holders and kernel launches.
#pragma once

#include <cuda_runtime_api.h>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// Throws std::runtime_error "CUDA: <tag> - <cudaGetErrorString>" unless status
// is 0; a status of 0 asks the runtime nothing.
void cuda_check(cudaError_t status, const char* tag);

// Throws std::runtime_error "OptiX: <tag> (<result, signed decimal>)" unless
// result is 0. The tag goes in verbatim.
void optix_check(OptixResult result, const char* tag);

// Throws std::runtime_error "<tag>: <cudaGetErrorString>" unless status is 0.
void tagged_cuda_check(cudaError_t status, const char* tag);

}  // namespace orvik::optix
