// The kinds of microwave material records.
#pragma once

#include <cstdint>

namespace orvik {

inline constexpr std::int32_t kMicrowaveSoil = 1;
inline constexpr std::int32_t kMicrowaveVegetation = 2;
inline constexpr std::int32_t kMicrowaveTrunk = 3;

}  // namespace orvik
