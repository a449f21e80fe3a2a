// The CUDA executors of the plant processes: the physiology workspace behind
// solve_physiology_optix (and, per closure run, the dynamic photosynthesis),
// static photosynthesis and absorbed PAR, the fixed-energy solver of the
// energy-balance process, and the field-program choice the process executors
// share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backends/optix/runtime/device_array.h"
#include "core/field_program_native.h"
#include "physiology/plant_closures.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::optix {

class Simulator;
class SceneManager;

// Source identities of the process programs.
inline constexpr char kEnergyBalanceProcessSourceSha256[] =
    "de073a17b98b9645a8de0f3c31da43695462d9b9f3ad7092ff053f4dbc3a6d32";
inline constexpr char kPhotosynthesisProcessSourceSha256[] =
    "bb6e9bb9a1a0a8212ea560e6d4ea737c3a11fa0921fd84a997a4bf9fcf4e01ed";
inline constexpr char kSifProcessSourceSha256[] = "63567d799e928c9ad20913aed36f428619e17dfba753e738f298de163729a1a4";

// The field program of a process executor: unselected without a scene or
// when the scene holds no compiler requirements; else program "turbid" when
// the scene has optical turbid media, "mesh" otherwise, keyed "optix" with
// `source_identity` at the process capacity. Throws the mismatch error of a
// failed check before any device work.
backend::FieldProgramSelection select_process_field_program(const SceneManager* scene,
                                                            std::string_view source_identity);

// The device arrays of the physiology solves of one run, made for a number
// of elements and APAR values: the per-element parameters are uploaded by
// the first solve, which also fixes the energy-balance mode; later solves
// upload only the APAR, the temperatures and the absorbed radiation.
class PhysiologyWorkspace {
public:
    // Allocates the converged flags, then the APAR, then the 27 other arrays;
    // a refused allocation releases the earlier ones and rethrows.
    PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_count);

    // Throws std::invalid_argument after the request's own validation:
    // "n_elements must be positive", "physiology workspace shape does not
    // match request" (before any upload), "physiology workspace cannot change
    // energy-balance mode". The result holds converged always, temperature
    // in energy-balance mode, the other vectors only with
    // return_photosynthesis.
    physiology::PhysiologyResult solve(const physiology::PhysiologyRequest& request);

private:
    using Floats = DeviceArray<float>;
    const Floats& slot(int k) const { return *slots_[static_cast<std::size_t>(k)]; }

    std::uint64_t n_elements_;
    std::uint64_t apar_count_;
    DeviceArray<std::uint8_t> converged_;
    std::vector<std::unique_ptr<Floats>> slots_;
    bool inputs_uploaded_ = false;
    bool energy_balance_ = false;
};

// Executor of solve_physiology_optix: one workspace, one solve. The
// simulator is not consulted.
void run_physiology_solver(Simulator& simulator, physiology::PhysiologyResult& result,
                           const physiology::PhysiologyRequest& request);

// Executor of extract_absorbed_par_optix: the field-program choice, the
// request's validation, then "absorbed PAR n_elements must be positive",
// the spectrum size, "absorbed PAR n_bands must be positive" and "absorbed
// PAR n_materials must be positive" (std::invalid_argument), all before any
// device call; then one launch over the elements. The simulator is not
// consulted.
physiology::AbsorbedParResult run_absorbed_par_extraction(Simulator& simulator, SceneManager& scene,
                                                          const physiology::AbsorbedParRequest& request);

// Executor of execute_photosynthesis_process_static_optix: as absorbed PAR
// with "photosynthesis" in the messages, then the sunlit and shaded leaves
// of every active element and each element's environment fingerprint.
void run_photosynthesis_process_static(Simulator& simulator, SceneManager& scene,
                                       physiology::PhotosynthesisProcessResult& result,
                                       const physiology::PhotosynthesisProcessRequest& request);

// The fifteen device arrays of a fixed-energy solver, n elements each, in
// the kernel's order; a refused allocation releases the earlier ones.
struct FixedEnergyArrays {
    explicit FixedEnergyArrays(std::uint64_t n);
    DeviceArray<std::uint8_t> active;
    DeviceArray<float> temperature, absorbed_shortwave, absorbed_longwave, emissivity, sidedness, sensible_derivative,
        latent_coefficient, ground_heat;
    DeviceArray<float> temperature_out, net_radiation, sensible_heat, latent_heat, emitted_longwave;
    DeviceArray<std::uint8_t> converged;
};

// The fixed-energy solves of one energy-balance run over arrays the
// executor owns: the absorbed shortwave is uploaded at the first solve only,
// the temperatures and longwave at every solve. Request and arrays must
// outlive the solver.
class FixedEnergySolver {
public:
    FixedEnergySolver(const physiology::EnergyBalanceProcessRequest& request, FixedEnergyArrays& arrays);

    // Uploads active, emissivity, sidedness and the three heat coefficients.
    void upload_constants() const;

    // With `solve` the temperatures come back solved with their converged
    // flags; without, the terms at the given temperatures as well, every
    // element not converged. Throws std::invalid_argument "energy balance
    // n_elements must be positive".
    physiology::FixedEnergyResult solve(std::span<const float> temperature, std::span<const float> absorbed_shortwave,
                                        std::span<const float> absorbed_longwave, bool solve);

private:
    const physiology::EnergyBalanceProcessRequest& request_;
    FixedEnergyArrays& arrays_;
    bool shortwave_uploaded_ = false;
};

}  // namespace orvik::optix
