/*
 * Turns a pass counted in rows of one sample into launches, and runs one launch from parameter
 * upload to completion. The split is plain arithmetic that returns spans in sample order; the run
 * blocks, so nothing of a pass is still on the device when it returns.
 */
#include "backends/optix/runtime/launch_passes.h"

#include <algorithm>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"

namespace orvik::optix {

std::vector<RowSpan> row_pass_spans(std::int64_t rows_per_launch, std::int32_t height, std::int64_t first,
                                    std::int64_t count) {
    std::vector<RowSpan> launches;
    // A limit of zero or less would keep the row loop in add from advancing.
    rows_per_launch = std::max<std::int64_t>(1, rows_per_launch);
    const auto add = [&](std::int64_t sample, std::int64_t samples, std::int64_t row_begin, std::int64_t row_end) {
        for (std::int64_t row = row_begin; row < row_end; row += rows_per_launch) {
            launches.push_back({static_cast<std::int32_t>(sample), static_cast<std::int32_t>(samples),
                                static_cast<std::int32_t>(row),
                                static_cast<std::int32_t>(std::min(rows_per_launch, row_end - row))});
        }
    };
    const std::int64_t end = first + count;
    for (std::int64_t unit = first; unit < end;) {
        const std::int64_t sample = unit / height;
        const std::int64_t row = unit % height;
        // Only a run starting at row 0 can merge samples. With height 4 and batches of 4 rows,
        // first 2 and count 11 give sample 0 rows 2-3, samples 1-2 rows 0-3, then sample 3 row 0.
        const std::int64_t whole = row == 0 ? (end - unit) / height : 0;
        if (whole > 0) {
            add(sample, whole, 0, height);
            unit += whole * height;
        } else {
            const std::int64_t row_end = std::min<std::int64_t>(height, row + (end - unit));
            add(sample, 1, row, row_end);
            unit += row_end - row;
        }
    }
    return launches;
}

void launch_pass(OptixPipeline pipeline, CUstream stream, CUdeviceptr params, const void* block, std::size_t bytes,
                 const OptixShaderBindingTable& sbt, std::int64_t width, std::int64_t height, std::int64_t depth,
                 const PassTags& tags) {
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(params), block, bytes, cudaMemcpyHostToDevice), tags.params);
    optix_check(optix_table().optixLaunch(pipeline, stream, params, bytes, &sbt, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), static_cast<unsigned>(depth)),
                tags.launch);
    // optixLaunch only queues the work, which reads params as it runs; params may be overwritten
    // only after this wait.
    cuda_check(cudaDeviceSynchronize(), tags.sync);
}

}  // namespace orvik::optix
