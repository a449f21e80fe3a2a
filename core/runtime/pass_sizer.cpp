#include "core/runtime/pass_sizer.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/interrupt_seam.h"

namespace orvik {

namespace {

// Growth per pass is bounded: a pass too short to time well says little
// about the rate, and one slow pass must not follow many fast ones unnoticed.
constexpr double kMostGrowth = 4.0;

}  // namespace

PassSizer::PassSizer(std::int64_t cap, std::int64_t first)
    : cap_(std::max<std::int64_t>(1, cap)), first_(first), seam_(find_interrupt_seam()) {}

std::int64_t PassSizer::next_pass(std::int64_t remaining) {
    const auto now = std::chrono::steady_clock::now();
    std::int64_t units = first_;
    const std::int64_t forced = seam_ != nullptr ? seam_->forced_pass_units.load() : 0;
    if (forced > 0) {
        units = forced;
    } else if (last_units_ > 0) {
        const double seconds = std::chrono::duration<double>(now - last_start_).count();
        const double growth = seconds > 0.0 ? std::min(kMostGrowth, kPassSeconds / seconds) : kMostGrowth;
        const double wanted = std::floor(static_cast<double>(last_units_) * growth);
        units = wanted >= static_cast<double>(cap_) ? cap_ : static_cast<std::int64_t>(wanted);
    }
    units = std::clamp<std::int64_t>(units, 1, std::min(cap_, std::max<std::int64_t>(1, remaining)));
    last_units_ = units;
    last_start_ = now;
    if (seam_ != nullptr) seam_->count_pass_start();
    return units;
}

}  // namespace orvik
