// The checks of the closest-hit batch (trace_closest) that every module
// runs on the caller's rays before any query: a ray query over a NaN, a
// negative or a reversed interval, or from a non-finite origin or along a
// zero or non-finite direction has no defined result.
#pragma once

#include <span>

#include "core/ray_query.h"

namespace orvik {

// Throws std::invalid_argument "t_min must be finite and not negative and
// t_max not below t_min". t_max may be infinite.
void check_query_interval(float t_min, float t_max);

// Throws std::invalid_argument "origins contains a non-finite value" at the
// first such origin, then "directions contains a non-finite value" or
// "directions contains a zero direction" (directions of any other length
// are traced as given).
void check_query_rays(std::span<const QueryRay> rays);

}  // namespace orvik
