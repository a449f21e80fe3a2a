// The sunlit and shaded leaf of a Turbid sample, the twin of
// core/device/turbid_leaf_split.h.
#ifndef ORVIK_LIB_TURBID_LEAF_SPLIT_GLSL
#define ORVIK_LIB_TURBID_LEAF_SPLIT_GLSL

const float kTurbidParMicromolePerJouleNm = 1.0e-3 / 0.119626565638697;

struct TurbidLeafSplit {
    float sun_top;
    float sun_bottom;
    float shade_top;
    float shade_bottom;
};

float turbid_non_negative(float x) { return x > 0.0 ? x : 0.0; }

float clamp_turbid_sunlit_probability(float p) {
    if (p < 0.0) return 0.0;
    if (p > 1.0) return 1.0;
    return p;
}

TurbidLeafSplit split_turbid_leaf_exposure(float p, float top, float bottom, float direct_top, float direct_bottom) {
    TurbidLeafSplit s;
    s.shade_top = turbid_non_negative(top - p * direct_top);
    s.shade_bottom = turbid_non_negative(bottom - p * direct_bottom);
    s.sun_top = s.shade_top + direct_top;
    s.sun_bottom = s.shade_bottom + direct_bottom;
    return s;
}

float turbid_par_photons_per_joule(float wavelength_nm) {
    if (!(wavelength_nm >= 400.0 && wavelength_nm <= 700.0)) return 0.0;
    return wavelength_nm * kTurbidParMicromolePerJouleNm;
}

float turbid_expected_absorption(float p, float sunlit, float shaded) { return (1.0 - p) * shaded + p * sunlit; }

#endif
