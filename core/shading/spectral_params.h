// A read-only view of a scene's spectral parameter table.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

struct SpectralParamsView {
    const float* values = nullptr;
    std::int64_t count = 0;

    // Returns true when elements [first, first + n) lie in the table.
    ORVIK_HD bool contains(std::int64_t first, std::int64_t n) const {
        return values != nullptr && first >= 0 && n >= 0 && first + n <= count;
    }
    // Returns the value of `band` in the block at `offset`, 0 when the block is
    // unset (negative offset) or the element lies outside the table.
    ORVIK_HD double band_value(std::int64_t offset, std::int32_t band) const {
        const std::int64_t at = offset + band;
        return offset >= 0 && contains(at, 1) ? static_cast<double>(values[at]) : 0.0;
    }
};

}  // namespace orvik
