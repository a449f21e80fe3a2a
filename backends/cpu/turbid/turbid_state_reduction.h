// Reductions of Turbid states on the host: the per-owner moments of a
// resident state and the weighted reduction of the test entry, each summed
// sequentially in double in sample order so that results do not depend on
// threads.
#pragma once

#include "turbid/state_reduction.h"

#include <vector>

namespace orvik::embree {

// The moments of values weighted by weights (mean, second moment and
// variance; both side means equal the mean), as those of the temperature
// field. The checks and messages of turbid::check_weighted_turbid_reduction_input.
turbid::TurbidStateFieldMoments run_weighted_turbid_reduction(const std::vector<float>& values,
                                                              const std::vector<float>& weights);

}  // namespace orvik::embree
