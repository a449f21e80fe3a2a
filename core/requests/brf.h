// What simulate_brf_cpu asks of a BRF run, its checks and its result.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

struct BrfRequest {
    std::span<const float> directions;  // x, y, z per view direction
    bool flat = true;                   // the caller's array was one-dimensional
    std::int64_t num_photons = 0;
    std::int32_t max_depth = 16;
};

struct BrfResult {
    std::vector<float> brf;  // [directions][bands]
    std::int32_t directions = 0;
    std::int32_t bands = 0;
    // Set when a direction's run was aborted; then brf holds no values.
    std::uint32_t native_error_flags = 0;
    ExecutionRecord execution;
};

// Checks the request before any run. Throws std::invalid_argument
// "directions must be a nonempty flat float3 array", then "BRF photon count
// and maximum depth must be positive". Each direction's own checks come when
// the run reaches it.
void check(const BrfRequest& request);

}  // namespace orvik
