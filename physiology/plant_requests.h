// The requests of the plant process models: non-owning views of the
// caller's arrays (spans of element counts, not bytes) with the checks that
// every backend runs before it reads them.
//
// validate() throws std::invalid_argument (Python ValueError) at the first
// broken rule, in a fixed order, and never changes the record. A length rule
// also refuses a null pointer. Two-dimensional arrays are row-major with the
// first named axis outermost: [element, band] at e * n_bands + b.
#pragma once

#include <cstdint>
#include <span>

namespace orvik::physiology {

using F32Span = std::span<const float>;
using I32Span = std::span<const std::int32_t>;
using U8Span = std::span<const std::uint8_t>;

// One leaf physiology solve per element.
struct PhysiologyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    F32Span apar;  // [element, band]
    F32Span temperature;  // K
    F32Span co2;
    F32Span relative_humidity;  // 0..1
    F32Span vpd;
    F32Span pressure;
    F32Span wind;
    F32Span vcmax25;
    F32Span jmax25;
    F32Span rd25;
    F32Span ball_berry_slope;
    F32Span ball_berry_intercept;
    F32Span quantum_yield;  // 0..1
    // The leaf energy-balance spans below are given and the energy terms
    // computed; without it they are ignored, whatever they hold.
    std::uint8_t dynamic_energy_balance = 0;
    // With the energy balance: solve the temperature (1) or evaluate at the
    // given one (0).
    std::uint8_t solve_leaf_temperature = 0;
    // 0 lets the GPU executors return only converged and the temperature.
    std::uint8_t return_photosynthesis = 0;
    F32Span absorbed_shortwave;
    F32Span absorbed_longwave;
    F32Span air_temperature;
    F32Span vapor_pressure;
    F32Span emissivity;
    F32Span sidedness;
    F32Span leaf_width;
    F32Span stomata_sides;
    std::int32_t max_iterations = 0;
    float tolerance = 0.0f;

    // n_elements x n_bands, after checking n_bands and then n_elements.
    std::uint64_t apar_size() const;
    void validate() const;
};

// Static photosynthesis over elements that carry material ids.
struct PhotosynthesisProcessRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_materials = 0;
    F32Span absorbed_top;  // [element, band]
    F32Span absorbed_bottom;  // [element, band]
    F32Span absorbed_direct;  // [element, band]
    F32Span wavelengths;  // nm
    F32Span sunlit_fraction;  // 0..1
    I32Span material_ids;  // -1 (none) to n_materials - 1
    U8Span material_active;
    U8Span material_fluorescent;
    U8Span formulation;  // 0 Scope (Vcmax only), 1 Farquhar
    F32Span absorption_driver_fraction;  // [material, band], 0..1
    // Optional, all four or none: the parts of the absorbed spectra that the
    // caller's absorption partition selected, and which elements they hold.
    F32Span selected_absorbed_top;
    F32Span selected_absorbed_bottom;
    F32Span selected_absorbed_direct;
    U8Span absorption_partition_valid;
    F32Span element_temperature;  // sunlit part, K
    F32Span element_temperature_shaded;  // K
    F32Span vcmax25;  // per material, as are the five below
    F32Span jmax25;
    F32Span rd25;
    F32Span ball_berry_slope;
    F32Span ball_berry_intercept;
    F32Span quantum_yield;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float pressure = 0.0f;
    float oxygen = 0.0f;
    float vapor_pressure = 0.0f;
    std::int32_t max_iterations = 0;  // at most 100 while a Scope material is active
    float tolerance = 0.0f;

    // n_elements x n_bands, after checking n_elements and then n_bands.
    std::uint64_t spectrum_size() const;
    void validate() const;
};

// Absorbed-PAR extraction: the absorption part of the photosynthesis request.
struct AbsorbedParRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_materials = 0;
    F32Span absorbed_top;
    F32Span absorbed_bottom;
    F32Span absorbed_direct;
    F32Span wavelengths;
    F32Span sunlit_fraction;
    I32Span material_ids;
    U8Span material_active;
    F32Span absorption_driver_fraction;
    F32Span selected_absorbed_top;
    F32Span selected_absorbed_bottom;
    F32Span selected_absorbed_direct;
    U8Span absorption_partition_valid;

    // n_elements x n_bands, after checking n_elements and then n_bands.
    std::uint64_t spectrum_size() const;
    void validate() const;
};

// Photosynthesis coupled to the leaf energy balance and the scene's longwave
// exchange; one element per scene primitive.
struct DynamicPhotosynthesisRequest {
    std::int32_t n_elements = 0;
    U8Span active;
    U8Span fluorescent;
    F32Span apar;
    F32Span absorbed_shortwave;
    F32Span initial_temperature;  // K
    F32Span emissivity;  // 0..1
    F32Span sidedness;  // 1..2
    F32Span leaf_width;
    F32Span stomata_sides;
    F32Span vcmax25;
    F32Span jmax25;
    F32Span rd25;
    F32Span ball_berry_slope;
    F32Span ball_berry_intercept;
    F32Span quantum_yield;
    // The sunlit and shaded split below is given.
    std::uint8_t conditional = 0;
    F32Span sunlit_fraction;
    F32Span apar_sunlit;
    F32Span apar_shaded;
    F32Span shortwave_sunlit;
    F32Span shortwave_shaded;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;
    float pressure = 0.0f;
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;  // (0, 1]
    std::int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0.0f;

    void validate() const;
};

// The leaf energy balance closed over the scene's shortwave and longwave
// transport; one element per scene primitive.
struct EnergyBalanceProcessRequest {
    std::int32_t n_elements = 0;
    U8Span active;
    F32Span initial_temperature;  // K
    F32Span emissivity;  // 0..1
    F32Span sidedness;  // 1..2
    F32Span sensible_derivative;
    F32Span latent_coefficient;
    F32Span ground_heat;  // any finite value
    F32Span sw_albedo;  // 0..1
    // The absorbed shortwave is given below instead of being transported.
    std::uint8_t precomputed_shortwave = 0;
    F32Span absorbed_shortwave_top;
    F32Span absorbed_shortwave_bottom;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sw_direct = 0.0f;
    float sw_diffuse_radiance = 0.0f;
    float sun_dir[3] = {0.0f, 0.0f, 0.0f};  // towards the sun, any non-zero length
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;  // (0, 1]
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
    // Optional, n_elements or empty: the material whose table entries
    // (request keys "material_<field>") gave each element its values; a
    // refusal then names that entry instead of the element.
    I32Span element_material;

    void validate() const;
};

}  // namespace orvik::physiology
