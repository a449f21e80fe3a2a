// The progress report of a long run: a plain function object, so kernels
// can hold and test it without knowing about Python.
#pragma once

#include <cstdint>
#include <functional>

namespace orvik {

// Called on the caller's thread between passes or batches with (samples or
// photons done, total, milliseconds since the run's first pass). Empty when
// the caller passed None; callers test for emptiness before each call.
using ProgressCallback = std::function<void(int64_t done, int64_t total, float elapsed_ms)>;

}  // namespace orvik
