#include "core/microwave_request.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik {

void check_microwave_atmosphere(float air_temperature, float atmosphere_tau, std::string_view prefix) {
    const auto physical = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    if (!physical(air_temperature) || !physical(atmosphere_tau)) {
        throw std::invalid_argument(std::string(prefix) +
                                    "air_temperature and atmosphere_tau must be finite and not negative");
    }
}

}  // namespace orvik
