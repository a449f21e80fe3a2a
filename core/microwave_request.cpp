#include "core/microwave_request.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/require_finite.h"
#include "core/unit_direction.h"
#include "core/value_text.h"

namespace orvik {

void check_microwave_frequency_range(float frequency_hz) {
    if (frequency_hz > kMaxMicrowaveFrequency) throw std::invalid_argument("frequency must be at most 1e20 Hz");
    if (frequency_hz < kMinMicrowaveFrequency) throw std::invalid_argument("frequency must be at least 1e6 Hz");
}

void check_microwave_atmosphere(float air_temperature, float atmosphere_tau, std::string_view prefix) {
    const auto physical = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    if (!physical(air_temperature) || !physical(atmosphere_tau)) {
        throw std::invalid_argument(std::string(prefix) +
                                    "air_temperature and atmosphere_tau must be finite and not negative");
    }
    if (air_temperature > kMaxMicrowaveAirTemperature) {
        throw std::invalid_argument(std::string(prefix) + "air_temperature must be at most 1e20");
    }
    if (atmosphere_tau > kMaxMicrowaveAtmosphereTau) {
        throw std::invalid_argument(std::string(prefix) + "atmosphere_tau must be at most 40");
    }
}

void require_microwave_rays(std::span<const float> origins, std::span<const float> directions, std::size_t stride,
                            std::string_view prefix) {
    const std::string name(prefix);
    // Only the values the walk reads: a row's padding is the caller's.
    for (std::size_t i = 0; i + stride <= origins.size(); i += stride) {
        require_finite(origins.data() + i, 3, name + "origins");
    }
    require_normalisable_directions(directions, stride, name + "directions");
}

std::string unused_vegetation_albedo_warning(std::size_t vegetation, float albedo, bool has_mueller_table) {
    if (albedo == 0.0f || has_mueller_table) return {};
    return "microwave vegetation material " + std::to_string(vegetation) + " has single-scattering albedo " +
           value_text(albedo) +
           " and no Mueller table: its albedo is not used without a Mueller table (the crown attenuates and emits "
           "as one of albedo 0)";
}

}  // namespace orvik
