#include "core/requests/brf.h"

#include <stdexcept>

namespace orvik {

void check(const BrfRequest& request) {
    if (!request.flat || request.directions.empty() || request.directions.size() % 3 != 0) {
        throw std::invalid_argument("directions must be a nonempty flat float3 array");
    }
    if (request.num_photons < 1 || request.max_depth < 1) {
        throw std::invalid_argument("BRF photon count and maximum depth must be positive");
    }
}

}  // namespace orvik
