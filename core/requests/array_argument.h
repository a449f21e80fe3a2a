// An optional float array argument of a request as the caller gave it.
#pragma once

#include "core/energy_balance_arguments.h"

#include <optional>

namespace orvik {

struct FloatArrayArgument {
    const float* values = nullptr;   // C order; null when absent or empty
    std::optional<ArrayShape> shape;  // absent: not given (None)
};

}  // namespace orvik
