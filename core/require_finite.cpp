#include "core/require_finite.h"

#include "core/runtime/parallel_for.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// Values of an array checked on the thread team: below it, a serial scan
// is a small part of any call.
constexpr std::size_t kTeamValues = std::size_t{1} << 18;

}  // namespace

void require_finite(const float* values, std::uint64_t count, std::string_view name) {
    // Without a branch per value, so that the scan runs at memory speed.
    const auto finite = [values](std::size_t begin, std::size_t end) {
        bool all = true;
        for (std::size_t i = begin; i < end; ++i) all &= std::isfinite(values[i]);
        return all;
    };
    if (!parallel_all_of(static_cast<std::size_t>(count), kTeamValues, finite)) {
        throw std::invalid_argument(std::string(name) + " contains a non-finite value");
    }
}

}  // namespace orvik
