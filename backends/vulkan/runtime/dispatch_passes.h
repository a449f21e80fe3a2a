// The passes of a dispatch loop, sized by time (core/runtime/pass_sizer.h)
// below the loop's largest pass.
#pragma once

#include <cstdint>

#include "core/runtime/pass_sizer.h"

namespace orvik::vulkan {

// The sizer of a loop whose largest pass is `cap` units.
inline PassSizer dispatch_pass_sizer(std::int64_t cap) { return PassSizer(cap, device_first_pass(cap)); }

}  // namespace orvik::vulkan
