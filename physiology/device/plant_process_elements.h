// Per-element work of the static plant processes: absorbed PAR from absorbed
// spectra, and static photosynthesis split into a sunlit and a shaded leaf.
// Single precision; nothing throws. The element bodies read a request-shaped
// record: the host request's spans on the CPU, the kernel records' device
// pointers on CUDA.
#pragma once

#include <stdint.h>

#include <span>

#include "core/device/host_device.h"
#include "physiology/device/leaf_photosynthesis.h"
#include "physiology/leaf_inputs.h"

namespace orvik::physiology {

// Formulation code reported for an element without an active material.
inline constexpr uint8_t kNoFormulation = 255;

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

// One element's photon sums over the bands added so far, umol m-2 s-1.
struct AbsorbedParSums {
    float apar = 0.0f;  // driving, both faces
    float apar_total = 0.0f;
    float direct_driving = 0.0f;
    float direct_total = 0.0f;
};

// Adds one band at `wavelength` (nm): the energy both faces absorb and its
// direct part, and the driving share of them, which is the selected values
// when `selected`, else the totals times `driver_fraction`. A band outside
// PAR adds nothing; a NaN wavelength is outside.
ORVIK_HD inline void add_absorbed_par_band(AbsorbedParSums& sums, float wavelength, float top, float bottom,
                                           float direct, bool selected, float selected_top, float selected_bottom,
                                           float selected_direct, float driver_fraction) {
    if (!(wavelength >= kParMinWavelength && wavelength <= kParMaxWavelength)) return;
    const float q = wavelength * 1e-9f / kPhotonMolarEnergy * 1e6f;
    const float absorbed = top + bottom;
    sums.apar_total += absorbed * q;
    sums.direct_total += direct * q;
    if (selected) {
        sums.apar += (selected_top + selected_bottom) * q;
        sums.direct_driving += selected_direct * q;
    } else {
        sums.apar += absorbed * q * driver_fraction;
        sums.direct_driving += direct * q * driver_fraction;
    }
}

// The outputs of an element whose bands are all added. The direct part is
// absorbed by the sunlit fraction only; the diffuse rest by the whole
// element.
ORVIK_HD inline AbsorbedParElementOutputs finish_absorbed_par(const AbsorbedParSums& sums, float sunlit_fraction) {
    AbsorbedParElementOutputs out;
    out.apar = sums.apar;
    out.apar_total = sums.apar_total;
    out.apar_shaded = fmaxf(0.0f, sums.apar - sunlit_fraction * sums.direct_driving);
    out.apar_sunlit = out.apar_shaded + sums.direct_driving;
    out.apar_total_shaded = fmaxf(0.0f, sums.apar_total - sunlit_fraction * sums.direct_total);
    out.apar_total_sunlit = out.apar_total_shaded + sums.direct_total;
    return out;
}

// The driving share comes from `selected` when the caller's absorption
// partition holds the element (non-null), else from the material's row of
// driver fractions. An inactive element absorbs nothing.
ORVIK_HD inline AbsorbedParElementOutputs extract_absorbed_par_element(int32_t n_bands, const float* wavelengths,
                                                                       const AbsorbedSpectraRow& total,
                                                                       const float* driver_fraction,
                                                                       const AbsorbedSpectraRow* selected,
                                                                       float sunlit_fraction, bool active) {
    if (!active) return AbsorbedParElementOutputs{};
    AbsorbedParSums sums;
    for (int32_t b = 0; b < n_bands; ++b) {
        if (selected != nullptr) {
            add_absorbed_par_band(sums, wavelengths[b], total.top[b], total.bottom[b], total.direct[b], true,
                                  selected->top[b], selected->bottom[b], selected->direct[b], 0.0f);
        } else {
            add_absorbed_par_band(sums, wavelengths[b], total.top[b], total.bottom[b], total.direct[b], false, 0.0f,
                                  0.0f, 0.0f, driver_fraction[b]);
        }
    }
    return finish_absorbed_par(sums, sunlit_fraction);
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

// The first value of a request field: a device pointer or a host span.
ORVIK_HD inline const float* first_value(const float* values) { return values; }
inline const float* first_value(std::span<const float> values) { return values.data(); }

// Whether flag i of an optional flag field is set: a device array is always
// given (zeros stand for an absent one), a host span may be empty.
ORVIK_HD inline bool optional_flag_set(const uint8_t* flags, int64_t i) { return flags != nullptr && flags[i] != 0; }
inline bool optional_flag_set(std::span<const uint8_t> flags, int64_t i) {
    return !flags.empty() && flags[static_cast<size_t>(i)] != 0;
}

// Whether element i of an absorption request has an active material.
template <class Request>
ORVIK_HD bool absorbing_material_active(const Request& q, int64_t i) {
    const int32_t m = q.material_ids[i];
    return m >= 0 && q.material_active[m] != 0;
}

// Absorbed PAR of element i of an absorption request (absorbed-PAR or static
// photosynthesis), nothing when the element is not active. A set partition
// flag implies the whole selected set: validation saw to it.
template <class Request>
ORVIK_HD AbsorbedParElementOutputs absorbed_par_of(const Request& q, int64_t i, bool active) {
    const int64_t offset = i * static_cast<int64_t>(q.n_bands);
    const AbsorbedSpectraRow total{first_value(q.absorbed_top) + offset, first_value(q.absorbed_bottom) + offset,
                                   first_value(q.absorbed_direct) + offset};
    const bool partitioned = optional_flag_set(q.absorption_partition_valid, i);
    AbsorbedSpectraRow selected;
    if (partitioned) {
        selected = {first_value(q.selected_absorbed_top) + offset, first_value(q.selected_absorbed_bottom) + offset,
                    first_value(q.selected_absorbed_direct) + offset};
    }
    const float* driver =
        active ? first_value(q.absorption_driver_fraction) + static_cast<int64_t>(q.material_ids[i]) * q.n_bands
               : nullptr;
    return extract_absorbed_par_element(q.n_bands, first_value(q.wavelengths), total, driver,
                                        partitioned ? &selected : nullptr, q.sunlit_fraction[i], active);
}

// One element of static photosynthesis (the device record's layout: 64
// bytes). An inactive element reports its temperatures and sunlit fraction,
// zeros elsewhere and formulation kNoFormulation.
struct PhotosynthesisElementOutputs {
    float temperature = 0.0f;  // K, the sunlit-fraction blend
    float an = 0.0f;
    float gs = 0.0f;
    float phi_f = 0.0f;
    float apar = 0.0f;
    float apar_total = 0.0f;
    float temperature_sunlit = 0.0f;
    float temperature_shaded = 0.0f;
    float sunlit_fraction = 0.0f;
    float apar_sunlit = 0.0f;
    float apar_shaded = 0.0f;
    float apar_total_sunlit = 0.0f;
    float apar_total_shaded = 0.0f;
    float an_sunlit = 0.0f;
    float an_shaded = 0.0f;
    uint8_t active_mask = 0;
    uint8_t converged = 0;
    uint8_t formulation = kNoFormulation;
    uint8_t padding = 0;
};

static_assert(sizeof(PhotosynthesisElementOutputs) == 64 && sizeof(AbsorbedParElementOutputs) == 24);

// Element i of a static photosynthesis request: its absorbed PAR, then the
// sunlit and the shaded leaf of its material's formulation at their
// temperatures under the request's environment.
template <class Request>
ORVIK_HD PhotosynthesisElementOutputs static_photosynthesis_element(const Request& q, int64_t i) {
    PhotosynthesisElementOutputs out;
    const bool active = absorbing_material_active(q, i);
    const float f = q.sunlit_fraction[i];
    const float t_sun = q.element_temperature[i];
    const float t_shaded = q.element_temperature_shaded[i];
    out.temperature = (1.0f - f) * t_shaded + f * t_sun;
    out.temperature_sunlit = t_sun;
    out.temperature_shaded = t_shaded;
    out.sunlit_fraction = f;
    out.active_mask = active ? 1 : 0;
    if (!active) return out;
    const int32_t m = q.material_ids[i];
    const AbsorbedParElementOutputs par = absorbed_par_of(q, i, true);
    LeafPhotosynthesisInput leaf = farquhar_parameters(q, static_cast<size_t>(m));
    leaf.max_iterations = q.max_iterations;
    leaf.tolerance = q.tolerance;
    leaf.co2 = q.co2;
    leaf.relative_humidity = q.relative_humidity;
    leaf.formulation = q.formulation[m];
    leaf.pressure = q.pressure;
    leaf.oxygen = q.oxygen;
    leaf.vapor_pressure = q.vapor_pressure;
    const SunlitShadedPhotosynthesis s =
        sunlit_shaded_photosynthesis(leaf, par, f, t_sun, t_shaded, q.material_fluorescent[m] != 0);
    out.an = s.an;
    out.gs = s.gs;
    out.phi_f = s.phi_f;
    out.apar = par.apar;
    out.apar_total = par.apar_total;
    out.apar_sunlit = par.apar_sunlit;
    out.apar_shaded = par.apar_shaded;
    out.apar_total_sunlit = par.apar_total_sunlit;
    out.apar_total_shaded = par.apar_total_shaded;
    out.an_sunlit = s.an_sunlit;
    out.an_shaded = s.an_shaded;
    out.converged = s.converged;
    out.formulation = q.formulation[m];
    return out;
}

}  // namespace orvik::physiology
