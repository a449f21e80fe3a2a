// What the plant process executors hand back to the bodies: one vector per
// output, one entry per element, and the record of who produced them.
#pragma once

#include "core/execution_record.h"
#include "physiology/device/plant_process_elements.h"

#include <cstdint>
#include <vector>

namespace orvik::physiology {

// Layout version of the static-photosynthesis environment fingerprint.
inline constexpr std::uint32_t kEnvironmentFingerprintSchemaVersion = 2;

// Leaf physiology solves; the four energy vectors only with the energy balance.
struct PhysiologyResult {
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<std::uint8_t> converged;
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    ExecutionRecord execution;
};

// Static photosynthesis: element means and their sunlit and shaded parts.
struct PhotosynthesisProcessResult {
    std::uint32_t fingerprint_schema_version = kEnvironmentFingerprintSchemaVersion;
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<float> apar_total;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> apar_total_sunlit;
    std::vector<float> apar_total_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<std::uint8_t> formulation;
    std::vector<std::uint64_t> environment_fingerprint;
    ExecutionRecord execution;
};

// Absorbed PAR, umol m-2 s-1: the share that drives photosynthesis and the
// total, each as element mean and sunlit and shaded part.
struct AbsorbedParResult {
    std::vector<float> apar;
    std::vector<float> apar_total;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> apar_total_sunlit;
    std::vector<float> apar_total_shaded;
    ExecutionRecord execution;
};

// The energy-balance process: leaf temperatures closed over the scene's
// shortwave and longwave transport, with the terms of the balance at them
// (W m-2; temperatures in K), one entry per element.
struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top;
    std::vector<float> absorbed_shortwave_bottom;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> history;  // per closure iteration, its largest temperature change (K)
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::int32_t iterations = 0;
    std::uint8_t converged = 0;
    float final_max_temperature_change = 0.0f;
    ExecutionRecord execution;
};

// Dynamic photosynthesis: the closure of the energy balance with the leaf
// physiology in place of the plain balance. The seven sunlit/shaded vectors
// stay empty unless the request asked for the split.
struct DynamicPhotosynthesisResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::int32_t iterations = 0;
    std::uint8_t converged = 0;
    float final_max_temperature_change = 0.0f;
    ExecutionRecord execution;
};

}  // namespace orvik::physiology
