// The per-owner summary of a Turbid state: leaf-area-weighted moments of
// chosen state fields over one owner's samples, as the reductions return it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik::turbid {

struct TurbidStateFieldMoments {
    std::uint8_t field = 0;  // TurbidStateField
    double mean = 0.0;
    double sunlit_mean = 0.0;
    double shaded_mean = 0.0;
    double second_moment = 0.0;
    double variance = 0.0;
};

struct TurbidStateGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    double leaf_area = 0.0;      // sum of the owner's sample weights
    std::uint64_t support = 0;   // the owner's sample count
    std::uint64_t converged = 0; // samples converged on both sides
    double p_sun = 0.0;          // leaf-area-weighted mean sunlit probability
    std::vector<TurbidStateFieldMoments> fields;  // in the order asked for
};

}  // namespace orvik::turbid
