// Whether the build has a CUDA device (the emulated one, or a GPU).
#pragma once

#include <cuda_runtime_api.h>

namespace orvik::test {

// Also clears the error a call of another test may have left for
// cudaGetLastError, which the launches read.
inline bool have_cuda_device() {
    int count = 0;
    const bool found = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
    cudaGetLastError();
    return found;
}

}  // namespace orvik::test
