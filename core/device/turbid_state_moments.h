// The leaf-area-weighted moments of one Turbid state field over one group of
// samples: the host reduction of a state and the device kernel both call it,
// so a group comes out the same on every backend. Sums run in double in
// sample order.
#pragma once

#include <cstdint>

#include "core/device/host_device.h"

namespace orvik {

// One (group, field) record as the device kernel writes it (64 bytes): the
// group's leaf area, the mixed mean, the side means conditional on the side,
// the second moment, the weighted sunlit fraction, and the sample counts.
struct TurbidStateMoments {
    double weight;
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double sunlit_fraction;
    std::uint64_t sample_count;
    std::uint64_t converged_count;
};
static_assert(sizeof(TurbidStateMoments) == 64);

// The moments of samples [begin, end) with sunlit probability p_sun[s],
// side values sunlit[s] and shaded[s] and leaf-area weight weights[s].
// converged_count is left 0 (the caller knows how its samples record
// convergence). A group whose leaf area is not above 0 (no samples, or all
// weighing 0) has nothing to weight by: every sum stays 0 rather than being
// divided by that area; sample_count still counts its samples. A NaN area is
// not refused here: it reaches the moments.
ORVIK_HD inline TurbidStateMoments reduce_turbid_state_moments(const float* p_sun, const float* sunlit,
                                                               const float* shaded, const float* weights,
                                                               std::uint64_t begin, std::uint64_t end) {
    TurbidStateMoments m{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, end > begin ? end - begin : 0, 0};
    double area = 0.0;
    for (std::uint64_t s = begin; s < end; ++s) area += weights[s];
    if (area <= 0.0) return m;
    m.weight = area;
    double sunlit_sum = 0.0;
    double shaded_sum = 0.0;
    for (std::uint64_t s = begin; s < end; ++s) {
        const double t = weights[s] / area;
        const double p = p_sun[s];
        const double x_sun = sunlit[s];
        const double x_shade = shaded[s];
        m.sunlit_fraction += t * p;
        m.mean += (x_sun * p + x_shade * (1.0 - p)) * t;
        sunlit_sum += t * p * x_sun;
        shaded_sum += t * (1.0 - p) * x_shade;
        m.second_moment += (x_shade * (x_shade * (1.0 - p)) + x_sun * (x_sun * p)) * t;
    }
    // A group wholly on one side has no other side to condition on.
    m.sunlit_mean = m.sunlit_fraction > 0.0 ? sunlit_sum / m.sunlit_fraction : sunlit_sum;
    m.shaded_mean = m.sunlit_fraction < 1.0 ? shaded_sum / (1.0 - m.sunlit_fraction) : shaded_sum;
    return m;
}

}  // namespace orvik
