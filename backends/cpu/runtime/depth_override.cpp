#include "backends/cpu/runtime/depth_override.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvik::embree {

int32_t apply_max_depth_override(int32_t max_depth, const char* echo_format) {
    const char* text = std::getenv("ORVIK_MAX_DEPTH");
    if (text == nullptr) return max_depth;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value <= 0 || value > std::numeric_limits<int32_t>::max()) {
        return max_depth;
    }
    std::printf(echo_format, static_cast<int>(value));
    // Python's own stdout buffer is separate; flush so the line lands in order.
    std::fflush(stdout);
    return static_cast<int32_t>(value);
}

}  // namespace orvik::embree
