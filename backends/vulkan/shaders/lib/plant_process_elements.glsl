// Per-element work of the static plant processes, the twin of
// physiology/device/plant_process_elements.h: absorbed PAR summed band by
// band, and static photosynthesis split into a sunlit and a shaded leaf.
// `precise` keeps the device compiler from fusing the products into the
// sums, which the host does not do.
#ifndef ORVIK_LIB_PLANT_PROCESS_ELEMENTS_GLSL
#define ORVIK_LIB_PLANT_PROCESS_ELEMENTS_GLSL

#include "lib/host_float.glsl"
#include "lib/leaf_photosynthesis.glsl"

// h c N_A, J m mol-1.
const float kPhotonMolarEnergy = 0.11962656;

// Photosynthetically active bands, nm (both ends included).
const float kParMinWavelength = 400.0;
const float kParMaxWavelength = 700.0;

// Absorbed PAR of one element, umol m-2 s-1.
struct AbsorbedParElementOutputs {
    float apar;  // the share that drives photosynthesis
    float apar_total;
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
};

// One element's photon sums over the bands added so far.
struct AbsorbedParSums {
    float apar;
    float apar_total;
    float direct_driving;
    float direct_total;
};

// Adds one band at `wavelength` (nm); the driving share is the selected
// values when `selected`, else the totals times driver_fraction. A band
// outside PAR adds nothing; a NaN wavelength is outside.
void add_absorbed_par_band(inout AbsorbedParSums sums, float wavelength, float top, float bottom, float direct,
                           bool selected, float selected_top, float selected_bottom, float selected_direct,
                           float driver_fraction) {
    if (!(wavelength >= kParMinWavelength && wavelength <= kParMaxWavelength)) return;
    precise float q = wavelength * 1e-9 / kPhotonMolarEnergy * 1e6;
    precise float absorbed = top + bottom;
    precise float apar_total = sums.apar_total + absorbed * q;
    precise float direct_total = sums.direct_total + direct * q;
    sums.apar_total = apar_total;
    sums.direct_total = direct_total;
    if (selected) {
        precise float apar = sums.apar + (selected_top + selected_bottom) * q;
        precise float direct_driving = sums.direct_driving + selected_direct * q;
        sums.apar = apar;
        sums.direct_driving = direct_driving;
    } else {
        precise float apar = sums.apar + absorbed * q * driver_fraction;
        precise float direct_driving = sums.direct_driving + direct * q * driver_fraction;
        sums.apar = apar;
        sums.direct_driving = direct_driving;
    }
}

// The outputs of an element whose bands are all added: the direct part is
// absorbed by the sunlit fraction only, the diffuse rest by the whole.
AbsorbedParElementOutputs finish_absorbed_par(AbsorbedParSums sums, float sunlit_fraction) {
    precise float shaded = host_fmax(0.0, sums.apar - sunlit_fraction * sums.direct_driving);
    precise float sunlit = shaded + sums.direct_driving;
    precise float total_shaded = host_fmax(0.0, sums.apar_total - sunlit_fraction * sums.direct_total);
    precise float total_sunlit = total_shaded + sums.direct_total;
    return AbsorbedParElementOutputs(sums.apar, sums.apar_total, sunlit, shaded, total_sunlit, total_shaded);
}

// The two leaf solves of an element and their blend by sunlit fraction.
struct SunlitShadedPhotosynthesis {
    float an;
    float gs;
    float phi_f;
    float an_sunlit;
    float an_shaded;
    uint converged;
};

// Solves `leaf` (its apar and temperature replaced) once for the sunlit part
// at t_sunlit and once for the shaded part at t_shaded. A non-fluorescent
// leaf solves without fluorescence and reports phi_f 0.
SunlitShadedPhotosynthesis sunlit_shaded_photosynthesis(LeafPhotosynthesisInput leaf, AbsorbedParElementOutputs par,
                                                        float sunlit_fraction, float t_sunlit, float t_shaded,
                                                        bool fluorescent) {
    if (!fluorescent) leaf.quantum_yield = 0.0;
    leaf.apar = par.apar_sunlit;
    leaf.temperature = t_sunlit;
    LeafPhotosynthesisResult sun = leaf_photosynthesis(leaf);
    leaf.apar = par.apar_shaded;
    leaf.temperature = t_shaded;
    LeafPhotosynthesisResult shade = leaf_photosynthesis(leaf);
    float f = sunlit_fraction;
    precise float an = (1.0 - f) * shade.an + f * sun.an;
    precise float gs = (1.0 - f) * shade.gs + f * sun.gs;
    precise float phi_f = (1.0 - f) * shade.phi_f + f * sun.phi_f;
    return SunlitShadedPhotosynthesis(an, gs, fluorescent ? phi_f : 0.0, sun.an, shade.an,
                                      sun.converged != 0u && shade.converged != 0u ? 1u : 0u);
}

#endif
