// Wall time of a run's stages, for the timings a result and its progress
// callbacks report.
#pragma once

#include <chrono>

namespace orvik {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// As seconds_since, in the milliseconds that progress callbacks report.
inline double milliseconds_since(std::chrono::steady_clock::time_point start) { return 1e3 * seconds_since(start); }

}  // namespace orvik
