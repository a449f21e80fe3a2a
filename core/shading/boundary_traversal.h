// The result record of a walk of a ray across medium boundaries.
#pragma once

#include <cstdint>

#include "core/device/free_path.h"

namespace orvik {

// Optical depth gathered along a walk, with the share of each tracked region
// (indexed as the tracked region stack, at most kMaxOverlappingMedia).
struct BoundaryTraversal {
    float optical_depth = 0.0f;  // dimensionless, whole walk
    uint8_t blocked = 0;         // an opaque surface or an unbounded medium stopped the walk
    float path_length[kMaxOverlappingMedia] = {};           // m inside each tracked region
    float region_optical_depth[kMaxOverlappingMedia] = {};  // dimensionless, each tracked region
};

}  // namespace orvik
