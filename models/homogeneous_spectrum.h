// Compiles a homogeneous participating medium, tabulated on a wavelength grid,
// into the spectral block that a homogeneous optical medium record points at.
//
// Coefficients are interpolated linearly without extrapolation; the thermal
// source is the absorption coefficient times Planck's radiance at the medium
// temperature. Everything is single precision, and every returned value is
// guaranteed finite in it.
#pragma once

#include <vector>

namespace orvik::medium {

struct HomogeneousSpectrum {
    // Four blocks of n values (n = requested wavelengths, in their order):
    // absorption and scattering coefficients (the grid's units, usually m-1),
    // asymmetry parameter, thermal source (absorption x W m-2 sr-1 nm-1).
    std::vector<float> values;
    float max_extinction = 0.0f;  // largest absorption + scattering over the requested wavelengths
    float max_scattering = 0.0f;  // largest scattering over the requested wavelengths
};

// Returns the compiled spectrum for the requested wavelengths (nm) at the
// medium temperature (K). Each coefficient list holds one constant value or
// one value per grid wavelength; the grid (nm, strictly increasing) may be
// empty when all three are constants. Throws std::invalid_argument on the
// first invalid input; nothing is returned partially.
HomogeneousSpectrum compile_homogeneous_spectrum(const std::vector<float>& grid_nm,
                                                 const std::vector<float>& absorption,
                                                 const std::vector<float>& scattering,
                                                 const std::vector<float>& asymmetry,
                                                 const std::vector<float>& requested_nm, float temperature_k);

}  // namespace orvik::medium
