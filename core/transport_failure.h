// Failures that abort one transport sample. Per-sample code sets their bits
// in the sample's status word and ends the sample; the kernel frame ORs the
// status words of all samples and reports them once, as a result's native
// error flags or as an exception.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace orvik {

enum class TransportFailureCode : uint32_t {
    boundary_query_capacity = 1,    // more than 128 boundary instances along one query
    active_region_capacity = 2,     // more than 8 regions active at once
    boundary_traversal_limit = 4,   // a boundary walk exceeded 128 steps
    overlapping_homogeneous_vegetation = 8,
};

// The bits of the failure codes above.
inline constexpr uint32_t kTransportFailureBits = 0xFu;
// A medium or spectral index of a scene table that lies outside the table:
// a broken scene, reported as std::out_of_range rather than a native error flag.
inline constexpr uint32_t kTransportInvalidIndex = 1u << 16;

// Returns `status` with the bit of `code` set.
constexpr uint32_t with_failure(uint32_t status, TransportFailureCode code) {
    return status | static_cast<uint32_t>(code);
}

// Throws std::out_of_range "invalid vector subscript" when the OR of the
// status words holds an invalid index; returns its failure bits.
inline uint32_t transport_failure_flags(uint32_t status) {
    if ((status & kTransportInvalidIndex) != 0) throw std::out_of_range("invalid vector subscript");
    return status & kTransportFailureBits;
}

}  // namespace orvik
