// Wall time of a run's stages, for the timings a result reports.
#pragma once

#include <chrono>

namespace orvik {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orvik
