// What a joint thermo-physiology solve produces, before anything of it is in
// the scene: the publication record that every module's joint result begins
// with (and that a scene keeps a copy of once published), the thermal arrays
// staged for the scene, and the Turbid tokens of the states it would publish.
#pragma once

#include "turbid/state_token.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::physiology {

// A staged Turbid state of the result under the domain id it belongs to.
struct JointTurbidTokenEntry {
    std::uint64_t domain_id = 0;
    turbid::TurbidStateToken token;
};

// Per-element arrays hold one value per request element, in request order;
// "combined" values blend the sunlit and shaded sides by the sunlit fraction.
struct JointThermalPublication {
    std::uint64_t joint_state_id = 0;
    std::uint64_t publication_fingerprint = 0;  // the request's, carried with the record
    std::uint64_t tag_word = 4;

    // One entry per iteration.
    std::vector<float> temperature_change_history;
    std::vector<float> energy_residual_history;
    std::vector<float> physiology_change_history;
    std::int32_t iterations = 0;
    float max_temperature_change = 0.0f;  // K
    float max_energy_residual = 0.0f;  // W m-2
    float max_physiology_change = 0.0f;  // relative
    // Stable ids of the elements that set the three maxima.
    std::uint64_t worst_temperature_element = 0;
    std::uint64_t worst_energy_element = 0;
    std::uint64_t worst_physiology_element = 0;
    std::uint8_t converged = 0;

    std::vector<float> temperature;  // K, combined
    std::vector<float> an, gs, phi_f;  // combined
    // The request's code for a Farquhar element, 255 otherwise.
    std::vector<std::uint8_t> formulation;
    std::uint64_t environment_fingerprint = 0;  // echoed from the request
    std::vector<float> sunlit_fraction;
    std::vector<float> temperature_sunlit, temperature_shaded;  // K
    std::vector<float> an_sunlit, an_shaded, gs_sunlit, gs_shaded, phi_f_sunlit, phi_f_shaded;
    std::vector<float> net_radiation_sunlit, net_radiation_shaded;  // W m-2
    std::vector<float> sensible_heat_sunlit, sensible_heat_shaded;
    std::vector<float> latent_heat_sunlit, latent_heat_shaded;
    // W m-2, combined except absorbed_longwave, which the transport gives
    // per element.
    std::vector<float> absorbed_shortwave, absorbed_longwave, emitted_longwave;
    std::vector<float> net_radiation, sensible_heat, latent_heat;
    std::vector<float> ground_heat;  // the request's

    // The thermal publication of the last transport step.
    std::vector<float> primitive_temperature, primitive_emissivity;  // per scene primitive
    std::vector<float> instance_temperature, instance_emissivity;  // per scene instance

    std::vector<JointTurbidTokenEntry> turbid_state_tokens;  // one per derived state
};

// The per-element float arrays of a result under their dictionary keys, in
// the order the pre-commit validation checks them.
struct JointPackedArray {
    const char* key;
    std::vector<float> JointThermalPublication::* member;
};
inline constexpr JointPackedArray kJointPackedArrays[] = {
    {"temperature", &JointThermalPublication::temperature},
    {"sunlit_fraction", &JointThermalPublication::sunlit_fraction},
    {"temperature_sunlit", &JointThermalPublication::temperature_sunlit},
    {"temperature_shaded", &JointThermalPublication::temperature_shaded},
    {"an", &JointThermalPublication::an},
    {"gs", &JointThermalPublication::gs},
    {"an_sunlit", &JointThermalPublication::an_sunlit},
    {"an_shaded", &JointThermalPublication::an_shaded},
    {"gs_sunlit", &JointThermalPublication::gs_sunlit},
    {"gs_shaded", &JointThermalPublication::gs_shaded},
    {"phi_f", &JointThermalPublication::phi_f},
    {"phi_f_sunlit", &JointThermalPublication::phi_f_sunlit},
    {"phi_f_shaded", &JointThermalPublication::phi_f_shaded},
    {"absorbed_shortwave", &JointThermalPublication::absorbed_shortwave},
    {"absorbed_longwave", &JointThermalPublication::absorbed_longwave},
    {"emitted_longwave", &JointThermalPublication::emitted_longwave},
    {"net_radiation", &JointThermalPublication::net_radiation},
    {"sensible_heat", &JointThermalPublication::sensible_heat},
    {"latent_heat", &JointThermalPublication::latent_heat},
    {"net_radiation_sunlit", &JointThermalPublication::net_radiation_sunlit},
    {"net_radiation_shaded", &JointThermalPublication::net_radiation_shaded},
    {"sensible_heat_sunlit", &JointThermalPublication::sensible_heat_sunlit},
    {"sensible_heat_shaded", &JointThermalPublication::sensible_heat_shaded},
    {"latent_heat_sunlit", &JointThermalPublication::latent_heat_sunlit},
    {"latent_heat_shaded", &JointThermalPublication::latent_heat_shaded},
};

// The array under key, or null.
constexpr std::vector<float> JointThermalPublication::* joint_packed_array(std::string_view key) {
    for (const JointPackedArray& a : kJointPackedArrays) {
        if (key == a.key) return a.member;
    }
    return nullptr;
}

// The six thermal arrays handed to the scene at publication.
struct JointStagedThermalArrays {
    std::vector<float> primitive_temperature, primitive_emissivity;  // per scene primitive
    std::vector<float> instance_temperature_sunlit, instance_temperature_shaded;  // per scene instance
    std::vector<float> instance_sunlit_fraction, instance_emissivity;
};

// What a device module counts of its published joint generations and of
// the passes and transfers of the solves it published.
struct JointResidencyCounters {
    std::uint64_t joint_generation = 0;
    std::uint64_t mesh_generation = 0;
    std::uint64_t turbid_generation = 0;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    std::uint64_t element_downloads = 0;
    bool operator==(const JointResidencyCounters&) const = default;

    // A published solve: the three generations become `generation`, and its
    // passes and status reads add to the totals.
    void advance(std::uint64_t generation, std::uint64_t dispatches, std::uint64_t downloads) {
        joint_generation = mesh_generation = turbid_generation = generation;
        iteration_dispatches += dispatches;
        scalar_downloads += downloads;
    }
};

// The one-shot faults a test arms on a scene's joint runs.
struct JointFaultInjection {
    // Kind + 1 of the result fault the next returned solve takes (a kind of
    // 255 stores 0, which arms nothing).
    std::uint8_t pending_result_fault = 0;
    // Non-zero: the next publication fails (device modules only).
    std::uint8_t fail_next_generation = 0;

    void arm_result_fault(std::uint8_t kind) { pending_result_fault = static_cast<std::uint8_t>(kind + 1); }
    std::uint8_t take_result_fault() { return std::exchange(pending_result_fault, 0); }
};

}  // namespace orvik::physiology
