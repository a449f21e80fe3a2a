// The worker frame of the CPU backward tracer (backends/cpu/runtime/run_frame.h):
// passes of one sample per pixel on a team of workers that claim image rows
// of a pass (a few neighbouring rows at a time) whoever is free, with
// progress reported on the calling thread after every pass.
//
// Each pixel's samples are summed in pass order (a row of a pass starts once
// that row of the pass before has run), and each sample seeds its stream
// from its pixel and pass, so images do not depend on the number of workers
// nor on which worker ran a row. Passes run without a barrier; the per-pass
// counters exist only to tell the caller when a pass is complete.
#pragma once

#include "core/progress_callback.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvik::embree {

struct BackwardPassPlan {
    int32_t width = 0;
    int32_t height = 0;
    int32_t spp = 0;          // passes, one sample per pixel each
    unsigned num_workers = 1;  // at least 1
};

// Traces one sample of pixel (x, y) in pass `pass` on worker `worker` and
// returns its status word (core/transport_failure.h): when it is not 0 the
// bits are collected and every later pixel is skipped, but all passes
// complete. Any exception stops the run.
using BackwardPixelBody = std::function<uint32_t(unsigned worker, int32_t x, int32_t y, int32_t pass)>;

// Returns the worker count of a kernel: num_threads when it is positive, else
// default_thread_count(); never more than `rows` (a worker without rows
// would only wait), at least 1.
unsigned backward_worker_count(int32_t num_threads, int32_t rows);

// Runs every pixel of every pass through `pixel` on plan.num_workers new
// threads. When progress is not empty, calls it on this thread after each
// pass is complete with (passes done, spp, milliseconds since start).
// Returns the failure codes of the OR of the status words, or throws
// std::out_of_range "invalid vector subscript" once all workers have joined
// when it holds an invalid table index. An exception of a pixel, of progress
// or of a thread start stops the workers (they claim no further pixel) and is
// rethrown after all of them have been joined.
uint32_t run_backward_passes(const BackwardPassPlan& plan, const ProgressCallback& progress,
                             std::chrono::steady_clock::time_point start, const BackwardPixelBody& pixel);

}  // namespace orvik::embree
