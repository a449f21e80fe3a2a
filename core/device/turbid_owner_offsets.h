// Which owner of a Turbid domain a sample belongs to, from the domain's
// owner offsets (owners + 1 values rising from 0): the device kernels that
// run one thread per sample all look it up here.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// The last owner o below owners whose offset is at most s; an owner without
// samples shares its offset with the next one and is passed over.
ORVIK_HD inline std::uint32_t turbid_owner_of(const std::uint64_t* offsets, std::uint32_t owners, std::uint64_t s) {
    std::uint32_t lo = 0;
    std::uint32_t hi = owners;
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (offsets[mid] <= s) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace orvik
