// Valid Turbid state inputs for the state tests; each test breaks one rule
// of a copy.
#pragma once

#include "turbid/state.h"

#include <cstdint>
#include <vector>

namespace orvik::test {

// Every field value + field index, converged 1, p_sun 0.5.
inline turbid::TurbidStateSoA turbid_state_side(std::uint64_t n, float value = 1.0f) {
    turbid::TurbidStateSoA side;
    for (int f = 0; f < turbid::kTurbidStateFieldCount; ++f) side.fields[f].assign(n, value + float(f));
    side.converged.assign(n, 1);
    return side;
}

inline turbid::TurbidStateInput turbid_state_input(std::uint64_t n, float value = 1.0f) {
    turbid::TurbidStateInput input;
    input.p_sun.assign(n, 0.5f);
    input.sunlit = turbid_state_side(n, value);
    input.shaded = turbid_state_side(n, value + 100.0f);
    return input;
}

// Two bands at 500 and 600 nm, every flux 0.25.
inline turbid::TurbidRadiationSpectrum turbid_spectrum(std::uint64_t n) {
    turbid::TurbidRadiationSpectrum s;
    s.wavelengths = {500.0f, 600.0f};
    s.band_widths = {10.0f, 10.0f};
    for (std::vector<float>& flux : s.fluxes) flux.assign(2 * n, 0.25f);
    return s;
}

}  // namespace orvik::test
