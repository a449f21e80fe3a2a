// Spectral emission carried by a TurbidField: a thermal source (Planck
// radiance of the leaf temperatures times an emissivity) or a
// sun-induced fluorescence source (fluorescence matrices applied to the
// excitation the leaves absorbed), as front and back arrays of
// cells x 32 bins x wavelengths holding the leaf-area-weighted mean of the
// bin's samples (0 where a bin has no leaf area).
#pragma once

#include "turbid/turbid_field.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace orvik::turbid {

class TurbidDomainRegistry;
class TurbidStateStore;
class TurbidFieldRegistry;
struct TurbidFieldToken;

inline constexpr TurbidFieldChannels kThermalSourceChannels{6, 6, 6};  // temperature
inline constexpr TurbidFieldChannels kSifSourceChannels{10, 3, 3};     // phi_f, apar, apar

// std::invalid_argument (name first): " must be a non-empty
// one-dimensional array", " contains a value outside its domain" (not
// finite and positive, or above 1 with unit_interval), " must be strictly
// increasing" (without unit_interval).
void validate_wavelength_array(std::span<const float> values, bool one_dimensional, std::string_view name,
                               bool unit_interval);

// Black-body radiance per nanometre in double; 0 for a non-positive
// wavelength or temperature and where the exponent passes 700.
double planck_spectral_radiance(double wavelength_nm, double temperature_k);

// The thermal and SIF inputs after their checks.
struct TurbidThermalSourceInput {
    std::span<const float> wavelengths;
    std::span<const float> emissivity;  // one value, or one per wavelength
};
struct TurbidSifSourceInput {
    std::span<const float> emission_wavelengths;    // E
    std::span<const float> excitation_wavelengths;  // X
    std::span<const float> forward;                 // E x X, row-major
    std::span<const float> backward;
    float static_yield_override = -1.0f;  // -1: the samples' own yields
};

// The token's stage, then the shape and value checks of the inputs, in
// their order; std::invalid_argument with the system's messages.
void check_turbid_thermal_source_input(const TurbidStateToken& token, const TurbidThermalSourceInput& input,
                                       bool wavelengths_1d, bool emissivity_1d);
void check_turbid_sif_source_input(const TurbidStateToken& token, const TurbidSifSourceInput& input, bool emission_1d,
                                   bool excitation_1d, bool matrices_shaped);

// Builds (or reuses) the state's field with the source's channels on the
// staged registry and attaches the source, raising the field's revision;
// for a host state the arrays are computed here, a device-authoritative
// state only marks them required. With device_topology the field is built
// pending (build_or_reuse_vulkan) and its arrays are always the device's to
// make: only marked required, nothing checked against the host state. Returns the field's new token. The
// token's stage must suit the source (std::invalid_argument otherwise);
// the registry's build errors, "Turbid SIF source requires matching
// resident radiation bands", the size errors and std::overflow_error
// "Turbid field revision overflow" leave staged unusable.
TurbidFieldToken attach_turbid_thermal_source(TurbidFieldRegistry& staged, const TurbidDomainRegistry& domains,
                                              const TurbidStateStore& states, const TurbidStateToken& token,
                                              const TurbidThermalSourceInput& input, std::uint64_t memory_budget,
                                              bool device_topology = false);
TurbidFieldToken attach_turbid_sif_source(TurbidFieldRegistry& staged, const TurbidDomainRegistry& domains,
                                          const TurbidStateStore& states, const TurbidStateToken& token,
                                          const TurbidSifSourceInput& input, std::uint64_t memory_budget,
                                          bool device_topology = false);

// Per-sample front and back emission at one emission wavelength of a SIF
// field, in double.
std::pair<double, double> evaluate_sif_sample_emission(const TurbidState& state, const TurbidField& field,
                                                       std::uint32_t excitation_bands, std::uint64_t sample,
                                                       std::uint32_t emission_index);

// Fill spectral_source_front and spectral_source_back from the host state.
// std::invalid_argument "Turbid spectral field size overflows size_t" or
// "... exceeds native device indexing" for an unaddressable size,
// std::length_error or std::bad_alloc when the accumulators cannot be had.
void build_turbid_thermal_source_field(TurbidField& field, const TurbidDomain& domain, const TurbidState& state);
void build_turbid_sif_source_field(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                   std::uint32_t excitation_bands);

}  // namespace orvik::turbid
