// The small rules the process request validators are written in. Each
// throws std::invalid_argument with the validator's message.
#pragma once

#include "core/energy_balance_arguments.h"
#include "core/require_finite.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

namespace orvik::physiology {

inline void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// "<name> buffer length mismatch" unless values holds exactly `expected`
// entries; a null pointer never does.
template <typename T>
void require_length(std::span<const T> values, std::uint64_t expected, const char* name) {
    if (values.data() == nullptr || values.size() != expected) {
        throw std::invalid_argument(std::string(name) + " buffer length mismatch");
    }
}

struct NamedValues {
    const char* name;
    std::span<const float> values;
};

// "<name> contains a non-finite value" at the first span that does.
inline void require_finite_all(std::initializer_list<NamedValues> spans) {
    for (const NamedValues& s : spans) require_finite(s.values, s.name);
}

inline bool in_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }

// Leaf and air temperatures of the plant processes, K. The saturation vapour
// pressure's fit divides by tc + 237.3, which vanishes at 35.85 K and
// overflows single precision below it; 100 K lies clear of that and below
// any air or leaf. Above 1e4 K nothing grows, and sigma T^4 there (5.7e8
// W m^-2) stays far below the radiances a run takes (kMaxRadiance).
inline constexpr float kMinPlantTemperature = 100.0f;
inline constexpr float kMaxPlantTemperature = 1e4f;
inline bool plant_temperature(float v) { return v >= kMinPlantTemperature && v <= kMaxPlantTemperature; }

// Radiances and irradiances, W m^-2 (sr^-1): not negative and at most
// the 1e20 that every run takes, so that no balance of them overflows.
inline bool plant_radiance(float v) { return v >= 0.0f && v <= kMaxRadiance; }
// Absorbed fluxes, W m^-2: at most such a radiance from every direction (4 pi
// x 1e20), which the closures hand to the leaf balances.
inline constexpr float kMaxPlantAbsorbed = 1.2566371e21f;
inline bool plant_absorbed(float v) { return v >= 0.0f && v <= kMaxPlantAbsorbed; }

// Light (absorbed PAR), photosynthetic capacities, stomatal slopes and
// intercepts and exchange coefficients: not negative and at most 1e10, far
// above any leaf's, where the squares the photosynthesis quadratics take of
// light and capacity and the products of a coefficient with a bounded
// temperature or vapour-pressure difference stay within single precision.
inline constexpr float kMaxPlantCoefficient = 1e10f;
inline bool plant_coefficient(float v) { return v >= 0.0f && v <= kMaxPlantCoefficient; }

// CO2 mole fractions, ppm: positive and at most 1e6, the whole of the air.
inline constexpr float kMaxPlantCo2 = 1e6f;
inline bool plant_co2(float v) { return v > 0.0f && v <= kMaxPlantCo2; }

// A count the validators have found positive, as a size.
inline std::uint64_t counted(std::int32_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace orvik::physiology
