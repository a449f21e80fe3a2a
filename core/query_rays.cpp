/*
 * Rejects ray batches with undefined intervals, origins or directions, and holds the shared miss
 * record.
 */
#include "core/query_rays.h"

#include <cmath>
#include <stdexcept>

#include "core/require_finite.h"
#include "core/unit_direction.h"

namespace orvik {

const ClosestHit kClosestMissRecord{};

void check_query_interval(float t_min, float t_max) {
    // Written as a negated condition so that a NaN t_max, which fails every comparison, is refused
    // too.
    if (!(std::isfinite(t_min) && t_min >= 0.0f && t_max >= t_min)) {
        throw std::invalid_argument("t_min must be finite and not negative and t_max not below t_min");
    }
}

void check_query_rays(std::span<const QueryRay> rays) {
    // Separate passes report a bad origin before any bad direction.
    for (const QueryRay& ray : rays) require_finite(ray.origin, 3, "origins");
    for (const QueryRay& ray : rays) require_normalisable_directions(ray.direction, "directions");
}

}  // namespace orvik
