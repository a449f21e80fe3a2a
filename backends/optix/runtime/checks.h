// The two checks behind every CUDA runtime and OptiX call of the module, and
// the "<tag>: <CUDA text>" form of the device holders and kernel launches.
#pragma once

#include <cuda_runtime_api.h>

#include <string>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::optix {

// cudaGetErrorString's text, except where the runtime found no NVIDIA driver
// at all, which CUDA words as a driver older than the runtime: then "no
// NVIDIA driver was found".
std::string cuda_error_text(cudaError_t status);

// Throws std::runtime_error "CUDA: <tag> - <cuda_error_text>" unless status
// is 0; a status of 0 asks the runtime nothing.
void cuda_check(cudaError_t status, const char* tag);

// Throws std::runtime_error "OptiX: <tag> (<result, signed decimal>)" unless
// result is 0. The tag goes in verbatim.
void optix_check(OptixResult result, const char* tag);

// Throws std::runtime_error "<tag>: <cuda_error_text>" unless status is 0.
void tagged_cuda_check(cudaError_t status, const char* tag);

}  // namespace orvik::optix
