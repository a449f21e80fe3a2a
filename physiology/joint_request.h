// The request of the joint thermo-physiology workflow: mesh primitives,
// terrain and Turbid owners whose temperatures, energy balance and leaf
// physiology are solved together with the longwave they exchange. The record
// owns its columns; every backend validates it before reading it.
//
// Temperatures are in K, energy fluxes in W m-2, pressures in Pa.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik::physiology {

enum class JointElementRepresentation : std::uint8_t { mesh = 0, turbid = 1, terrain = 2 };

// Mode 0 keeps a prescribed temperature, mode 3 solves Farquhar physiology;
// every other mode is a dynamic element solved for its energy balance only.
inline constexpr std::uint8_t kJointModePrescribed = 0;
inline constexpr std::uint8_t kJointModeFarquhar = 3;
// farquhar_index of an element without a model row.
inline constexpr std::uint32_t kJointNoModelRow = 0xFFFFFFFFu;
// The effective formulation byte of an element without a Farquhar model.
inline constexpr std::uint8_t kJointNoFormulation = 255;

// One element as the OptiX executor copies it to the device: 32 bytes,
// little-endian, padding undefined.
struct JointElement {
    std::uint64_t stable_id = 0;  // non-zero, unique within a request
    std::uint8_t representation_code = 0;  // JointElementRepresentation
    std::uint8_t mode_code = 0;
    std::uint8_t padding0[2] = {};
    std::uint32_t local_index = 0;  // mesh: primitive; Turbid: owner within its domain; terrain: unused
    std::uint32_t farquhar_index = kJointNoModelRow;
    float area = 0.0f;  // m2
    std::uint8_t dynamic = 0;  // 1: temperature solved
    std::uint8_t padding1[7] = {};

    bool is(JointElementRepresentation r) const { return representation_code == static_cast<std::uint8_t>(r); }
    bool farquhar() const { return mode_code == kJointModeFarquhar; }
};
static_assert(sizeof(JointElement) == 32 && offsetof(JointElement, stable_id) == 0 &&
                  offsetof(JointElement, representation_code) == 8 && offsetof(JointElement, mode_code) == 9 &&
                  offsetof(JointElement, local_index) == 12 && offsetof(JointElement, farquhar_index) == 16 &&
                  offsetof(JointElement, area) == 20 && offsetof(JointElement, dynamic) == 24,
              "JointElement is copied to the device as it stands");

struct JointThermoPhysiologyRequest {
    // Iteration controls.
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;  // K
    float energy_tolerance = 0.0f;  // W m-2
    float physiology_tolerance = 0.0f;  // relative
    float damping = 0.0f;  // (0, 1]

    std::vector<JointElement> elements;
    // Per element.
    std::vector<std::uint64_t> domain_ids;  // Turbid domain of a Turbid element
    std::vector<std::uint64_t> owner_ids;
    std::vector<std::int32_t> transport_medium_ids;
    std::vector<std::int32_t> transport_instance_ids;  // scene instance carrying a Turbid element
    // Any length: the scene primitives that make up the terrain.
    std::vector<std::uint32_t> terrain_primitive_indices;

    // Per element.
    std::vector<float> initial_temperature, initial_temperature_sunlit, initial_temperature_shaded;
    std::vector<float> sunlit_fraction, emissivity, sidedness;
    std::vector<float> sensible_derivative, latent_coefficient, ground_heat, ground_heat_fraction;
    std::vector<float> absorbed_shortwave, absorbed_shortwave_sunlit, absorbed_shortwave_shaded;
    std::vector<float> apar, apar_sunlit, apar_shaded;
    std::vector<float> leaf_width, stomata_sides, aerodynamic_resistance;
    std::vector<float> vcmax25, jmax25, rd25;
    std::vector<std::uint8_t> formulation;  // 0 Scope, 1 Farquhar
    std::vector<float> ball_berry_slope, ball_berry_intercept, quantum_yield;

    // Microclimate.
    float air_temperature = 298.15f;
    float co2 = 400.0f;
    float relative_humidity = 0.5f;  // 0..1
    float vapor_pressure = 1500.0f;
    float pressure = 101325.0f;
    float oxygen = 209.0f;
    float wind_speed = 1.0f;  // m s-1
    float sky_lw_radiance = 350.0f;  // W m-2 sr-1

    // Transport controls.
    std::int32_t rays_per_element = 1;
    std::int32_t max_depth = 1;

    std::uint64_t environment_fingerprint = 0;

    // The element checks and the iteration controls; std::invalid_argument
    // at the first broken rule.
    void validate_elements() const;
    // validate_elements(), the columns, the microclimate, the fingerprint,
    // every element's physical values, and last that no two elements are
    // published into one scene slot.
    void validate() const;

    // FNV-1a 64 over the u32 schema version 2, the seven floats (each
    // little-endian), the formulation length as u64 and two bytes per
    // element (its code and 1 when Farquhar, else 0xFF and 0). Never 0 or
    // all ones; sky_lw_radiance and non-Farquhar codes do not enter it.
    static std::uint64_t compute_environment_fingerprint(float air_temperature, float relative_humidity,
                                                         float wind_speed, float pressure, float co2, float oxygen,
                                                         float vapor_pressure,
                                                         std::span<const std::uint8_t> formulation,
                                                         std::span<const JointElement> elements);
};

// The float columns of one value per element, in reading order (the
// dictionary keys are the member names).
struct JointFloatColumn {
    const char* key;
    std::vector<float> JointThermoPhysiologyRequest::* member;
};
inline constexpr JointFloatColumn kJointFloatColumns[] = {
    {"initial_temperature", &JointThermoPhysiologyRequest::initial_temperature},
    {"initial_temperature_sunlit", &JointThermoPhysiologyRequest::initial_temperature_sunlit},
    {"initial_temperature_shaded", &JointThermoPhysiologyRequest::initial_temperature_shaded},
    {"sunlit_fraction", &JointThermoPhysiologyRequest::sunlit_fraction},
    {"emissivity", &JointThermoPhysiologyRequest::emissivity},
    {"sidedness", &JointThermoPhysiologyRequest::sidedness},
    {"sensible_derivative", &JointThermoPhysiologyRequest::sensible_derivative},
    {"latent_coefficient", &JointThermoPhysiologyRequest::latent_coefficient},
    {"ground_heat", &JointThermoPhysiologyRequest::ground_heat},
    {"ground_heat_fraction", &JointThermoPhysiologyRequest::ground_heat_fraction},
    {"absorbed_shortwave", &JointThermoPhysiologyRequest::absorbed_shortwave},
    {"absorbed_shortwave_sunlit", &JointThermoPhysiologyRequest::absorbed_shortwave_sunlit},
    {"absorbed_shortwave_shaded", &JointThermoPhysiologyRequest::absorbed_shortwave_shaded},
    {"apar", &JointThermoPhysiologyRequest::apar},
    {"apar_sunlit", &JointThermoPhysiologyRequest::apar_sunlit},
    {"apar_shaded", &JointThermoPhysiologyRequest::apar_shaded},
    {"leaf_width", &JointThermoPhysiologyRequest::leaf_width},
    {"stomata_sides", &JointThermoPhysiologyRequest::stomata_sides},
    {"aerodynamic_resistance", &JointThermoPhysiologyRequest::aerodynamic_resistance},
    {"vcmax25", &JointThermoPhysiologyRequest::vcmax25},
    {"jmax25", &JointThermoPhysiologyRequest::jmax25},
    {"rd25", &JointThermoPhysiologyRequest::rd25},
    {"ball_berry_slope", &JointThermoPhysiologyRequest::ball_berry_slope},
    {"ball_berry_intercept", &JointThermoPhysiologyRequest::ball_berry_intercept},
    {"quantum_yield", &JointThermoPhysiologyRequest::quantum_yield},
};

// The formulation byte a result carries for element i: the request's code
// for a Farquhar element, kJointNoFormulation otherwise.
std::uint8_t joint_effective_formulation(const JointThermoPhysiologyRequest& request, std::size_t i);

// The one Turbid domain the request's Turbid elements name, 0 without
// Turbid elements: a device run serves one resident domain.
// std::runtime_error `no_domain` for a domain id of 0, `two_domains` for a
// second domain (each module passes its own texts).
std::uint64_t joint_single_turbid_domain(const JointThermoPhysiologyRequest& request, const char* no_domain,
                                         const char* two_domains);

// Per optical turbid medium of the scene (n_media of them), the longwave
// reflectance of the leaves it carries: 1 - emissivity of the Turbid
// elements (of `domain` when non-zero) naming it, 0 where none does.
// std::invalid_argument "joint Turbid medium is outside the optical table"
// for an id outside the table, and "shared Turbid transport medium has
// conflicting optics" for two elements on one medium whose emissivities
// differ: the medium can carry only one.
std::vector<float> joint_medium_reflectance(const JointThermoPhysiologyRequest& request, std::int32_t n_media,
                                            std::uint64_t domain = 0);

}  // namespace orvik::physiology
