// The closure processes on Vulkan: the energy-balance process and dynamic
// photosynthesis run the shared drivers (physiology/plant_closures.h) over
// the scene's energy-balance transport, energy_balance_process.spv for the
// fixed-energy solves and physiology.spv for the physiology solves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backends/vulkan/processes/process_program.h"
#include "physiology/plant_closures.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::vulkan {

class CallDescriptorSet;
class VulkanSceneManager;

inline constexpr std::size_t kEnergyBalanceProcessFirstSlot = 51;
inline constexpr char kEnergyBalanceProcessProgramFile[] = "energy_balance_process.spv";
extern const ProcessProgram kEnergyBalanceProcessProgram;

// The field-program identity of the energy-balance process: SHA-256 of the
// hex digests of its two programs beside the trace shader, radiation first.
std::string energy_balance_process_identity(const std::string& trace_shader);

// The fixed-energy solves of one run: the per-element constants are written
// once, the absorbed shortwave at the first solve only (the run's shortwave
// does not change), the temperatures and longwave at every solve.
class VulkanFixedEnergySolver {
public:
    // Makes the pipeline when needed, the 15 buffers and the set
    // ("energy balance process" in the pool and set errors). The request
    // must outlive the solver.
    VulkanFixedEnergySolver(VulkanSceneManager& scene, const physiology::EnergyBalanceProcessRequest& request);
    ~VulkanFixedEnergySolver();
    VulkanFixedEnergySolver(const VulkanFixedEnergySolver&) = delete;
    VulkanFixedEnergySolver& operator=(const VulkanFixedEnergySolver&) = delete;

    // With `solve` each active element iterates its balance and only the
    // temperatures and converged flags come back; without, the terms at the
    // given temperatures come back too. Inactive elements keep their
    // temperature with zero terms, not converged. Throws
    // std::invalid_argument "energy balance n_elements must be positive".
    physiology::FixedEnergyResult solve(std::span<const float> temperature, std::span<const float> absorbed_shortwave,
                                        std::span<const float> absorbed_longwave, bool solve);

private:
    VulkanSceneManager& scene_;
    const physiology::EnergyBalanceProcessRequest& request_;
    CallBuffers buffers_;
    std::vector<uint32_t> scratch_;  // active flags, then the converged words of each solve
    std::unique_ptr<CallDescriptorSet> set_;
    PipelineFamily family_;
    bool shortwave_uploaded_ = false;
};

// Executor of execute_energy_balance_process_vulkan. Checks the scene's
// field-program requirements when it holds any (without, the run has no
// field-program texts), then refuses "energy balance n_elements must be
// positive" and "energy balance element count must match the scene". The
// scene keeps the request's emissivities and the closure's temperatures; a
// run that fails puts both back.
void run_energy_balance_process(VulkanSceneManager& scene, physiology::EnergyBalanceProcessResult& result,
                                const physiology::EnergyBalanceProcessRequest& request);

// Executor of execute_photosynthesis_process_dynamic_vulkan: one physiology
// workspace serves every solve of the run. Refuses "dynamic photosynthesis
// n_elements must be positive" and "dynamic photosynthesis element count
// must match the scene"; leaves the scene as the energy balance does.
void run_photosynthesis_process_dynamic(VulkanSceneManager& scene, physiology::DynamicPhotosynthesisResult& result,
                                        const physiology::DynamicPhotosynthesisRequest& request);

}  // namespace orvik::vulkan
