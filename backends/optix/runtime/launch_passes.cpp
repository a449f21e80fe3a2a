#include "backends/optix/runtime/launch_passes.h"

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"

namespace orvik::optix {

void launch_pass(OptixPipeline pipeline, CUstream stream, CUdeviceptr params, const void* block, std::size_t bytes,
                 const OptixShaderBindingTable& sbt, std::int64_t width, std::int64_t height, std::int64_t depth,
                 const PassTags& tags) {
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(params), block, bytes, cudaMemcpyHostToDevice), tags.params);
    optix_check(optix_table().optixLaunch(pipeline, stream, params, bytes, &sbt, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), static_cast<unsigned>(depth)),
                tags.launch);
    cuda_check(cudaDeviceSynchronize(), tags.sync);
}

}  // namespace orvik::optix
