// Long launches run in passes of bounded work with a look for Ctrl-C between
// them: a queued device launch cannot be stopped, and the emulated device
// runs a launch to its end on the caller's threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "core/runtime/pass_sizer.h"

namespace orvik::optix {

// Launch indices of the largest pass (core/runtime/pass_sizer.h sizes each
// pass by time below it): a few milliseconds on a device, about a tenth of a
// second emulated on a small scene. Short launches also keep a GPU that
// drives a display clear of its watchdog, which ends longer kernels.
inline constexpr std::int64_t kPassLaunchItems = std::int64_t{1} << 17;

// Units of `unit_items` launch indices each that fill the largest pass: at
// least one.
inline std::int64_t units_per_pass(std::int64_t unit_items) {
    return std::max<std::int64_t>(1, kPassLaunchItems / std::max<std::int64_t>(1, unit_items));
}

// Calls pass(first, count) over [0, total) as orvik::run_in_passes does,
// from a device loop's first pass.
template <class Pass>
void run_launch_passes(std::int64_t total, std::int64_t cap, Pass&& pass) {
    orvik::run_in_passes(total, cap, std::forward<Pass>(pass), device_first_pass(cap));
}

// One launch of a pass sized in rows of one sample: samples [first_sample,
// first_sample + samples) of every item of rows [first_row, first_row + rows).
struct RowSpan {
    std::int32_t first_sample = 0;
    std::int32_t samples = 0;
    std::int32_t first_row = 0;
    std::int32_t rows = 0;
};

// The launches of the pass over units [first, first + count) of a launch of
// `height` rows, unit u being sample u / height of row u % height, each of
// at most rows_per_launch rows: one sample of a large launch is many
// passes. Whole samples of every row go in one launch per row batch; each
// item meets its samples in order, so the split leaves the results unchanged.
std::vector<RowSpan> row_pass_spans(std::int64_t rows_per_launch, std::int32_t height, std::int64_t first,
                                    std::int64_t count);

// Runs `samples` samples of every item of a width x height launch in passes
// sized by time in rows of one sample (at most the largest pass's items),
// calling launch(span, whole) for each launch of a pass; whole tells that
// one pass runs everything (no state need be carried between passes).
template <class Launch>
void run_row_passes(std::int64_t samples, std::int32_t width, std::int32_t height, Launch&& launch) {
    const std::int64_t total = samples * height;
    run_launch_passes(total, units_per_pass(width), [&](std::int64_t first, std::int64_t count) {
        for (const RowSpan& span : row_pass_spans(height, height, first, count)) launch(span, count == total);
    });
}

// The tags of one pass's three checked steps.
struct PassTags {
    const char* params;
    const char* launch;
    const char* sync;
};

// One pass: `bytes` of block up to params, a launch of width x height x depth
// and the wait for it, each checked under its tag.
void launch_pass(OptixPipeline pipeline, CUstream stream, CUdeviceptr params, const void* block, std::size_t bytes,
                 const OptixShaderBindingTable& sbt, std::int64_t width, std::int64_t height, std::int64_t depth,
                 const PassTags& tags);

}  // namespace orvik::optix
