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

}  // namespace orvik::process
