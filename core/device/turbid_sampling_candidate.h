// The record a leaf-area candidate generator hands back to the sampler, on
// the host or from a device, and the 32-bit mix that keys the candidate
// streams. The layout is part of the generators' format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/device/host_device.h"

namespace orvik::turbid {

enum TurbidCandidateStatus : std::uint32_t {
    kTurbidCandidateRejected = 0,
    kTurbidCandidateAccepted = 1,
    kTurbidCandidateLeafAngleExhausted = 2,  // the de Wit transform gave up
};

struct TurbidSamplingCandidate {
    float position[3];
    float normal[3];  // (0, 0, 1) unless accepted
    std::uint32_t candidate_index;
    std::uint32_t status;  // TurbidCandidateStatus
};

static_assert(sizeof(TurbidSamplingCandidate) == 32);
static_assert(offsetof(TurbidSamplingCandidate, position) == 0);
static_assert(offsetof(TurbidSamplingCandidate, normal) == 12);
static_assert(offsetof(TurbidSamplingCandidate, candidate_index) == 24);
static_assert(offsetof(TurbidSamplingCandidate, status) == 28);
static_assert(std::is_trivially_copyable_v<TurbidSamplingCandidate>);

// What the sampler puts in every record before a generator fills it.
ORVIK_HD inline TurbidSamplingCandidate blank_turbid_candidate() {
    return TurbidSamplingCandidate{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0u, kTurbidCandidateRejected};
}

// A bijective 32-bit integer hash (lowbias32 of Wellons).
ORVIK_HD inline std::uint32_t lowbias32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

}  // namespace orvik::turbid
