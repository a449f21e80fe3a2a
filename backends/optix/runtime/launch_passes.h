// Long launches run in passes of bounded work with a look for Ctrl-C between
// them: a queued device launch cannot be stopped, and the emulated device
// runs a launch to its end on the caller's threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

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
