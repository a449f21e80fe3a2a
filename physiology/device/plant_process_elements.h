// Per-element work of the static plant processes: absorbed PAR from absorbed
// spectra, and static photosynthesis split into a sunlit and a shaded leaf.
// Single precision; nothing throws.
#pragma once

#include <stdint.h>

#include "core/device/host_device.h"
#include "physiology/device/leaf_photosynthesis.h"

namespace orvik::physiology {

// h c N_A, J m mol-1: a band at wavelength w (m) carries w / this mol of
// photons per joule.
inline constexpr float kPhotonMolarEnergy = 0.11962656f;

// Photosynthetically active bands, nm (both ends included).
inline constexpr float kParMinWavelength = 400.0f;
inline constexpr float kParMaxWavelength = 700.0f;

// Absorbed PAR of one element, umol m-2 s-1.
struct AbsorbedParElementOutputs {
    float apar = 0.0f;  // the share that drives photosynthesis
    float apar_total = 0.0f;
    float apar_sunlit = 0.0f;
    float apar_shaded = 0.0f;
    float apar_total_sunlit = 0.0f;
    float apar_total_shaded = 0.0f;
};

// One element's rows of absorbed energy, one value per band.
struct AbsorbedSpectraRow {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct = nullptr;
};

// The driving share comes from `selected` when the caller's absorption
// partition holds the element (non-null), else from the material's row of
// driver fractions. The direct part is absorbed by the sunlit fraction f
// only; the diffuse rest by the whole element.
ORVIK_HD inline AbsorbedParElementOutputs extract_absorbed_par_element(int32_t n_bands, const float* wavelengths,
                                                                       const AbsorbedSpectraRow& total,
                                                                       const float* driver_fraction,
                                                                       const AbsorbedSpectraRow* selected,
                                                                       float sunlit_fraction, bool active) {
    AbsorbedParElementOutputs out;
    if (!active) return out;
    float direct_total = 0.0f;
    float direct_driving = 0.0f;
    for (int32_t b = 0; b < n_bands; ++b) {
        const float wavelength = wavelengths[b];
        // A NaN wavelength fails both tests.
        if (!(wavelength >= kParMinWavelength && wavelength <= kParMaxWavelength)) continue;
        const float q = wavelength * 1e-9f / kPhotonMolarEnergy * 1e6f;
        const float absorbed = total.top[b] + total.bottom[b];
        out.apar_total += absorbed * q;
        direct_total += total.direct[b] * q;
        if (selected != nullptr) {
            out.apar += (selected->top[b] + selected->bottom[b]) * q;
            direct_driving += selected->direct[b] * q;
        } else {
            out.apar += absorbed * q * driver_fraction[b];
            direct_driving += total.direct[b] * q * driver_fraction[b];
        }
    }
    out.apar_shaded = fmaxf(0.0f, out.apar - sunlit_fraction * direct_driving);
    out.apar_sunlit = out.apar_shaded + direct_driving;
    out.apar_total_shaded = fmaxf(0.0f, out.apar_total - sunlit_fraction * direct_total);
    out.apar_total_sunlit = out.apar_total_shaded + direct_total;
    return out;
}

// The two leaf solves of an element and their blend by sunlit fraction.
struct SunlitShadedPhotosynthesis {
    float an = 0.0f;
    float gs = 0.0f;
    float phi_f = 0.0f;
    float an_sunlit = 0.0f;
    float an_shaded = 0.0f;
    uint8_t converged = 0;
};

// Solves `leaf` (material and environment; its apar and temperature are
// replaced) once for the sunlit part at t_sunlit and once for the shaded
// part at t_shaded. A non-fluorescent leaf solves without fluorescence and
// reports phi_f 0.
ORVIK_HD inline SunlitShadedPhotosynthesis sunlit_shaded_photosynthesis(LeafPhotosynthesisInput leaf,
                                                                        const AbsorbedParElementOutputs& par,
                                                                        float sunlit_fraction, float t_sunlit,
                                                                        float t_shaded, bool fluorescent) {
    if (!fluorescent) leaf.quantum_yield = 0.0f;
    leaf.apar = par.apar_sunlit;
    leaf.temperature = t_sunlit;
    const LeafPhotosynthesisResult sun = leaf_photosynthesis(leaf);
    leaf.apar = par.apar_shaded;
    leaf.temperature = t_shaded;
    const LeafPhotosynthesisResult shade = leaf_photosynthesis(leaf);
    const float f = sunlit_fraction;
    SunlitShadedPhotosynthesis r;
    r.an_sunlit = sun.an;
    r.an_shaded = shade.an;
    r.an = (1.0f - f) * shade.an + f * sun.an;
    r.gs = (1.0f - f) * shade.gs + f * sun.gs;
    r.phi_f = fluorescent ? (1.0f - f) * shade.phi_f + f * sun.phi_f : 0.0f;
    r.converged = sun.converged && shade.converged ? 1 : 0;
    return r;
}

}  // namespace orvik::physiology
