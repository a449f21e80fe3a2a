// A read-only view of a scene's spectral parameter table.
#pragma once

#include <cstdint>

#include "core/host_device.h"

namespace orvik {

struct SpectralParamsView {
    const float* values = nullptr;
    std::int64_t count = 0;

    // Returns true when elements [first, first + n) lie in the table.
    ORVIK_HD bool contains(std::int64_t first, std::int64_t n) const {
        return values != nullptr && first >= 0 && n >= 0 && first + n <= count;
    }
};

}  // namespace orvik
