// The passes of a dispatch loop, sized by time (core/runtime/pass_sizer.h)
// below the loop's largest pass.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/runtime/pass_sizer.h"

namespace orvik::vulkan {

// The sizer of a loop whose largest pass is `cap` units: the first pass a
// sixteenth of it (milliseconds on an idle machine), so that a short call
// stays one dispatch and a long one soon reaches its rate.
inline PassSizer dispatch_pass_sizer(std::int64_t cap) { return PassSizer(cap, std::max<std::int64_t>(1, cap / 16)); }

}  // namespace orvik::vulkan
