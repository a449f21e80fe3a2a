// Acceleration structures of the OptiX emulator, built on Embree: one scene
// per geometry structure from the device vertex and index buffers, one per
// instance structure from its 80-byte instance records. A structure lives in
// its output buffer: its handle is that buffer's address, and freeing the
// buffer drops it.
#pragma once

#include <embree4/rtcore.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::emulation {

struct AccelInstance {
    float transform[12];
    unsigned instance_id;
    unsigned sbt_offset;
    unsigned visibility_mask;
    unsigned flags;
};

struct Accel {
    RTCScene scene = nullptr;
    bool instances = false;
    std::vector<AccelInstance> records;  // by Embree instance geometry id
    ~Accel();
};

OptixResult accel_compute_memory_usage(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                                       unsigned count, OptixAccelBufferSizes* sizes);
OptixResult accel_build(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs, unsigned count,
                        CUdeviceptr temp, size_t temp_bytes, CUdeviceptr output, size_t output_bytes,
                        OptixTraversableHandle* handle);
// The structure of a handle, kept alive while the caller holds it; null for
// an unknown handle.
std::shared_ptr<const Accel> find_accel(OptixTraversableHandle handle);

}  // namespace orvik::emulation
