// The small rules the process request validators are written in. Each
// throws std::invalid_argument with the validator's message.
#pragma once

#include "core/energy_balance_arguments.h"
#include "core/require_finite.h"
#include "core/value_text.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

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

inline bool plant_positive(float v) { return v > 0.0f; }
inline bool plant_not_negative(float v) { return v >= 0.0f; }
inline bool plant_finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }
inline bool plant_emissivity(float v) { return v > 0.0f && v <= 1.0f; }
inline bool plant_sidedness(float v) { return v >= 1.0f && v <= 2.0f; }
inline bool plant_damping(float v) { return v > 0.0f && v <= 1.0f; }

// A value's domain and the words a refusal states it in.
struct Domain {
    bool (*holds)(float);
    const char* rule;
};

inline constexpr Domain kTemperatureDomain{plant_temperature, "must lie in [100, 1e4] K"};
inline constexpr Domain kCo2Domain{plant_co2, "must lie in (0, 1e6] ppm"};
inline constexpr Domain kRadianceDomain{plant_radiance, "must lie in [0, 1e20]"};
inline constexpr Domain kAbsorbedDomain{plant_absorbed, "must lie in [0, 1.2566371e21] W m-2"};
inline constexpr Domain kCoefficientDomain{plant_coefficient, "must lie in [0, 1e10]"};
inline constexpr Domain kFractionDomain{in_unit_interval, "must lie in [0, 1]"};
inline constexpr Domain kPositiveDomain{plant_positive, "must be positive"};
inline constexpr Domain kNotNegativeDomain{plant_not_negative, "must not be negative"};
inline constexpr Domain kFinitePositiveDomain{plant_finite_positive, "must be finite and positive"};
inline constexpr Domain kEmissivityDomain{plant_emissivity, "must lie in (0, 1]"};
inline constexpr Domain kSidednessDomain{plant_sidedness, "must lie in [1, 2]"};
inline constexpr Domain kDampingDomain{plant_damping, "must lie in (0, 1]"};

// element_name: "name[index]", or "name[row, column]" for a row-major
// array whose rows hold `row_length` (> 0) values.
// refuse_value: throws std::invalid_argument "<message>: <what> = <value>,
// <rule>", the validator's message followed by the value at fault and what
// it must be (without ", <rule>" when the message states the rule itself).
inline std::string element_name(std::string_view name, std::uint64_t index, std::uint64_t row_length = 0) {
    std::string text(name);
    if (row_length == 0) return text + "[" + std::to_string(index) + "]";
    return text + "[" + std::to_string(index / row_length) + ", " + std::to_string(index % row_length) + "]";
}

[[noreturn]] inline void refuse_value(std::string_view message, std::string_view what, std::string_view value,
                                      std::string_view rule) {
    std::string text(message);
    text.append(": ").append(what).append(" = ").append(value);
    if (!rule.empty()) text.append(", ").append(rule);
    throw std::invalid_argument(text);
}

[[noreturn]] inline void refuse_value(std::string_view message, std::string_view what, float value,
                                      std::string_view rule) {
    refuse_value(message, what, value_text(value), rule);
}

[[noreturn]] inline void refuse_value(std::string_view message, std::string_view what, long long value,
                                      std::string_view rule) {
    refuse_value(message, what, std::to_string(value), rule);
}

// A scalar of a request.
inline void require_in(const Domain& domain, float value, const char* message, const char* name) {
    if (!domain.holds(value)) refuse_value(message, name, value, domain.rule);
}

// Element `index` of a named array.
inline void require_in(const Domain& domain, std::span<const float> values, std::uint64_t index, const char* message,
                       const char* name) {
    if (!domain.holds(values[index])) refuse_value(message, element_name(name, index), values[index], domain.rule);
}

// Every value of a named array, first fault first; `row_length` as for
// element_name.
inline void require_all_in(const Domain& domain, std::span<const float> values, const char* message, const char* name,
                           std::uint64_t row_length = 0) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!domain.holds(values[i])) {
            refuse_value(message, element_name(name, i, row_length), values[i], domain.rule);
        }
    }
}

// A 0/1 flag of a named array.
inline void require_flag(std::span<const std::uint8_t> values, std::uint64_t index, const char* message,
                         const char* name, const char* rule = "must be 0 or 1") {
    if (values[index] > 1) {
        refuse_value(message, element_name(name, index), static_cast<long long>(values[index]), rule);
    }
}

// An iteration budget or sample count of at least `least`.
inline void require_at_least(long long least, long long value, const char* message, const char* name) {
    if (value < least) refuse_value(message, name, value, "must be at least " + std::to_string(least));
}

struct NamedDomain {
    const char* name;
    std::span<const float> values;
    Domain domain;
};

// The rules of one element, in order.
inline void require_element_in(const std::initializer_list<NamedDomain>& rules, std::uint64_t index,
                               const char* message) {
    for (const NamedDomain& r : rules) require_in(r.domain, r.values, index, message, r.name);
}

// A count the validators have found positive, as a size.
inline std::uint64_t counted(std::int32_t n) { return static_cast<std::uint64_t>(n); }

}  // namespace orvik::physiology
