// Failures that abort one transport sample: thrown by value from the CPU
// queries, caught by the kernels per sample and OR-ed into a result's native
// error flags.
#pragma once

#include <cstdint>

namespace orvik {

enum class TransportFailureCode : uint32_t {
    boundary_query_capacity = 1,    // more than 128 boundary instances along one query
    active_region_capacity = 2,     // more than 8 regions active at once
    boundary_traversal_limit = 4,   // a boundary walk exceeded 128 steps
    overlapping_homogeneous_vegetation = 8,
};

struct TransportFailure {
    TransportFailureCode code = TransportFailureCode::boundary_query_capacity;
};

}  // namespace orvik
