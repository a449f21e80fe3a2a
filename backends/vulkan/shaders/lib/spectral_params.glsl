// Reads of the scene's spectral parameter table, the twin of
// core/shading/spectral_params.h. A program that includes this file
// declares the table first, as the float array `spectral_table` (the
// parameters, then the band wavelengths).
#ifndef ORVIK_LIB_SPECTRAL_PARAMS_GLSL
#define ORVIK_LIB_SPECTRAL_PARAMS_GLSL

// The parameters are spectral_table[0, count).
struct SpectralParamsView {
    int count;
};

// True when elements [first, first + n) lie in the table.
bool contains(SpectralParamsView params, int first, int n) {
    return first >= 0 && n >= 0 && first <= params.count - n;
}

// The value of `band` in the block at `offset`; 0 for an unset block
// (negative offset) or an element outside the table.
float band_value(SpectralParamsView params, int offset, int band) {
    int at = offset + band;
    return offset >= 0 && contains(params, at, 1) ? spectral_table[at] : 0.0;
}

#endif
