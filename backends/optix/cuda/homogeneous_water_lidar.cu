// The module's bathymetric LiDAR kernel. Not linked into the module: nvcc
// makes its PTX into the module's program folder, which the diagnostic loads
// through the driver API; the emulation build registers the host-compiled
// kernel under the same entry name.
#include <cuda_runtime_api.h>

#include "models/water_lidar_returns.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/driver_kernels.h"
#include "backends/optix/emulation/kernel_host.h"
#endif

// One thread: the 108-byte request in, the 48-byte result out, by the same
// evaluation as the CPU diagnostic.
extern "C" __global__ void homogeneousWaterLidar(const orvik::integrator::HomogeneousWaterLidarRequest* request,
                                                 orvik::integrator::HomogeneousWaterLidarResult* result) {
    if (blockIdx.x != 0 || threadIdx.x != 0) return;
    *result = orvik::integrator::evaluate_water_lidar_returns(*request);
}

#if defined(ORVIK_NV_EMULATION)
namespace {
const orvik::emulation::DriverKernelRegistrar homogeneous_water_lidar_registrar(
    "homogeneousWaterLidar", &orvik::emulation::driver_entry<&homogeneousWaterLidar>);
}
#endif
