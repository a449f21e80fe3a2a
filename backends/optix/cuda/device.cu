#include "backends/optix/cuda/device.h"
#include "backends/optix/runtime/checks.h"

namespace orvik::optix {

int cuda_device_count() {
    int count = 0;
    cuda_check(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
    return count;
}

}  // namespace orvik::optix
