// The bodies of the plant-process functions, written once for every module:
// each reads its request dictionary strictly into a request view, checks the
// array shapes, validates, hands the request to the module's executor and
// returns {"payload", "_execution"}. Nothing reaches the executor before
// every check has passed.
#pragma once

#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

#include <pybind11/pybind11.h>

#include <functional>

namespace orvik::process {

// The module's executor with its backend objects bound in.
using PhysiologySolverRun = std::function<void(physiology::PhysiologyResult&, const physiology::PhysiologyRequest&)>;
using StaticPhotosynthesisRun =
    std::function<void(physiology::PhotosynthesisProcessResult&, const physiology::PhotosynthesisProcessRequest&)>;
using AbsorbedParRun = std::function<physiology::AbsorbedParResult(const physiology::AbsorbedParRequest&)>;
using DynamicPhotosynthesisRun =
    std::function<void(physiology::DynamicPhotosynthesisResult&, const physiology::DynamicPhotosynthesisRequest&)>;
using EnergyBalanceProcessRun =
    std::function<void(physiology::EnergyBalanceProcessResult&, const physiology::EnergyBalanceProcessRequest&)>;

// Payload "an", "gs", "ci", "phi_f", "converged", and with
// "dynamic_energy_balance" also "temperature", "net_radiation",
// "sensible_heat", "latent_heat".
pybind11::dict solve_physiology(const pybind11::dict& request, const PhysiologySolverRun& run);

// Payload of 20 keys, the last "environment_fingerprint" (uint64) and
// "fingerprint_schema_version".
pybind11::dict execute_photosynthesis_process_static(const pybind11::dict& request, const StaticPhotosynthesisRun& run);

// Payload "apar", "apar_total", "apar_sunlit", "apar_shaded",
// "apar_total_sunlit", "apar_total_shaded".
pybind11::dict extract_absorbed_par(const pybind11::dict& request, const AbsorbedParRun& run);

// Payload of 20 float32 arrays (the seven sunlit/shaded ones empty without
// "conditional"), "active_mask", "element_converged", "iterations",
// "converged" and "final_max_temperature_change".
pybind11::dict execute_photosynthesis_process_dynamic(const pybind11::dict& request,
                                                      const DynamicPhotosynthesisRun& run);

// Maps the per-material tables to the elements through
// "primitive_material_ids". Payload of 12 float32 arrays, "active_mask",
// "element_converged", "iterations", "converged",
// "final_max_temperature_change" and "history" ({"iteration", "max_dT"} per
// closure iteration).
pybind11::dict execute_energy_balance_process(const pybind11::dict& request, const EnergyBalanceProcessRun& run);

}  // namespace orvik::process
