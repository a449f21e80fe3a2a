#include "core/requests/path_depths.h"

#include <stdexcept>

namespace orvik {

void check_path_depths(const PathDepths& depths, const char* message) {
    // A path of no interaction traces nothing, and a run would return empty
    // tallies as its result.
    if (depths.max_depth < 1) throw std::invalid_argument(message ? message : "max_depth must be positive");
    if (depths.rr_depth < 0) throw std::invalid_argument(message ? message : "rr_depth must not be negative");
    if (depths.max_bounces < 0) {
        throw std::invalid_argument(message ? message : "max_bounces must not be negative (0: no limit)");
    }
}

void check_reverse_transfer_depth(std::int32_t max_depth, const char* message) {
    if (!reverse_transfer_depth_valid(max_depth)) {
        throw std::invalid_argument(message ? message : "max_depth must not be negative");
    }
}

}  // namespace orvik
