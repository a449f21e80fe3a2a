#include "core/require_finite.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik {

void require_finite(const float* values, std::uint64_t count, std::string_view name) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) throw std::invalid_argument(std::string(name) + " contains a non-finite value");
    }
}

}  // namespace orvik
