// How a leaf-area sample's transported exposure becomes its sunlit and
// shaded leaf: the per-band split, the photon factor of the
// photosynthetically active bands and the sunlit-probability mix. The CPU
// radiation stage and the Vulkan assembly program (lib/turbid_leaf_split.glsl)
// both evaluate these.
#pragma once

#include "core/device/host_device.h"

namespace orvik {

// Photons per joule at a wavelength in nm, in micromoles: lambda / (h c N_A).
inline constexpr float kTurbidParMicromolePerJouleNm = 1.0e-3f / 0.119626565638697f;

// What one band of a sample delivers to each face of its sunlit and shaded
// leaf.
struct TurbidLeafSplit {
    float sun_top;
    float sun_bottom;
    float shade_top;
    float shade_bottom;
};

// max(x, 0) where a NaN also gives 0.
ORVIK_HD inline float turbid_non_negative(float x) { return x > 0.0f ? x : 0.0f; }

// The sunlit probability limited to [0, 1]; a NaN stays NaN.
ORVIK_HD inline float clamp_turbid_sunlit_probability(float p) {
    if (p < 0.0f) return 0.0f;
    if (p > 1.0f) return 1.0f;
    return p;
}

// top and bottom average the sunlit and shaded exposure by the sunlit
// probability p; direct_top and direct_bottom are what only a sunlit leaf
// takes from the sun. The shaded leaf keeps the diffuse remainder, never
// below 0; the sunlit leaf adds the direct part to it.
ORVIK_HD inline TurbidLeafSplit split_turbid_leaf_exposure(float p, float top, float bottom, float direct_top,
                                                           float direct_bottom) {
    TurbidLeafSplit s;
    s.shade_top = turbid_non_negative(top - p * direct_top);
    s.shade_bottom = turbid_non_negative(bottom - p * direct_bottom);
    s.sun_top = s.shade_top + direct_top;
    s.sun_bottom = s.shade_bottom + direct_bottom;
    return s;
}

// Micromoles of photons per joule in a band centred at wavelength_nm, 0
// outside 400 to 700 nm: the factor that turns absorbed shortwave into
// absorbed PAR.
ORVIK_HD inline float turbid_par_photons_per_joule(float wavelength_nm) {
    if (!(wavelength_nm >= 400.0f && wavelength_nm <= 700.0f)) return 0.0f;
    return wavelength_nm * kTurbidParMicromolePerJouleNm;
}

// A sample's expected absorption: its shaded and sunlit spectra mixed by its
// sunlit probability.
ORVIK_HD inline float turbid_expected_absorption(float p, float sunlit, float shaded) {
    return (1.0f - p) * shaded + p * sunlit;
}

}  // namespace orvik
