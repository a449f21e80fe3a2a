// CUDA device discovery.
#pragma once

namespace orvik::optix {

// Number of CUDA devices; throws "CUDA: cudaGetDeviceCount - ..." when the
// runtime cannot reach a driver or device.
int cuda_device_count();

}  // namespace orvik::optix
