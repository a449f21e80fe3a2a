// The Vulkan executors of the static plant processes and the longwave hooks
// of the plant closures. The programs compute what the CPU executors compute
// (backends/cpu/processes/plant_process_executors.h): physiology.spv the leaf
// physiology per element, photosynthesis_process.spv static photosynthesis
// or, in its absorbed-PAR mode, the absorbed PAR alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "backends/vulkan/processes/process_program.h"
#include "physiology/plant_closures.h"
#include "physiology/plant_requests.h"
#include "physiology/plant_results.h"

namespace orvik::vulkan {

class CallDescriptorSet;
class VulkanContext;
class VulkanSceneManager;

// The scene's pipeline-handle slots of each program: set layout, pipeline
// layout, pipeline from the first.
inline constexpr std::size_t kPhysiologyFirstSlot = 30;
inline constexpr std::size_t kPhotosynthesisProcessFirstSlot = 48;

inline constexpr char kPhysiologyProgramFile[] = "physiology.spv";
inline constexpr char kPhotosynthesisProcessProgramFile[] = "photosynthesis_process.spv";

extern const ProcessProgram kPhysiologyProgram;
extern const ProcessProgram kPhotosynthesisProcessProgram;

// The buffers and descriptor set of the physiology solves of one run: made
// for a number of elements and APAR values (elements x bands), it serves
// only requests of that shape. The per-element parameters are written by the
// first solve, which also fixes the energy-balance mode; later solves write
// only the APAR, the temperatures and the absorbed radiation.
class VulkanPhysiologyWorkspace {
public:
    // Throws std::invalid_argument "physiology workspace elements" or
    // "physiology workspace APAR" + " exceeds native device indexing" for a
    // count the program's 32-bit indices cannot reach (before any buffer);
    // then makes the 29 buffers and the set ("physiology workspace" in the
    // pool and set errors). `family` is borrowed.
    VulkanPhysiologyWorkspace(VulkanContext& context, const PipelineFamily& family, int64_t n_elements,
                              int64_t apar_count);
    ~VulkanPhysiologyWorkspace();
    VulkanPhysiologyWorkspace(const VulkanPhysiologyWorkspace&) = delete;
    VulkanPhysiologyWorkspace& operator=(const VulkanPhysiologyWorkspace&) = delete;

    // One solve. Throws std::invalid_argument after the request's own
    // validation: "n_elements must be positive", "physiology workspace shape
    // does not match request", "physiology workspace cannot change
    // energy-balance mode". The result holds converged always, temperature
    // in energy-balance mode, and the other vectors only with
    // return_photosynthesis.
    physiology::PhysiologyResult solve(const physiology::PhysiologyRequest& request);

private:
    VulkanContext& context_;
    PipelineFamily family_;
    int64_t n_elements_ = 0;
    int64_t apar_count_ = 0;
    CallBuffers buffers_;
    std::unique_ptr<CallDescriptorSet> set_;
    bool parameters_uploaded_ = false;
    bool energy_balance_ = false;
};

// Executor of solve_physiology_vulkan: one workspace, one solve.
void run_physiology_solver(VulkanSceneManager& scene, physiology::PhysiologyResult& result,
                           const physiology::PhysiologyRequest& request);

// Executor of execute_photosynthesis_process_static_vulkan. The scene's
// field-program requirements are checked first when it holds any (without,
// the run leaves the field-program texts empty).
void run_photosynthesis_process_static(VulkanSceneManager& scene, physiology::PhotosynthesisProcessResult& result,
                                       const physiology::PhotosynthesisProcessRequest& request);

// Executor of extract_absorbed_par_vulkan, with the same check.
physiology::AbsorbedParResult run_absorbed_par_extraction(VulkanSceneManager& scene,
                                                          const physiology::AbsorbedParRequest& request);

// The dispatch both run: the absorbed-PAR view, and the photosynthesis
// request or none for absorbed PAR alone. The result's execution record is
// the static executor's, without field-program texts.
physiology::PhotosynthesisProcessResult run_photosynthesis_process(
    VulkanSceneManager& scene, const physiology::AbsorbedParRequest& absorbed,
    const physiology::PhotosynthesisProcessRequest* photosynthesis);

// The closures' hooks on the scene: the element temperatures become the
// scene's primitive temperatures; the longwave exchange sets the state's
// temperatures, runs the longwave transport (sky and primitives, two-sided)
// and weights what each face receives by the request's emissivity (the
// bottom face only where sidedness > 1).
void set_element_temperatures(VulkanSceneManager& scene, std::span<const float> temperature);
void exchange_energy_balance_longwave(VulkanSceneManager& scene, const physiology::EnergyBalanceProcessRequest& request,
                                      physiology::LongwaveExchange& state);
void exchange_photosynthesis_longwave(VulkanSceneManager& scene,
                                      const physiology::DynamicPhotosynthesisRequest& request,
                                      physiology::LongwaveExchange& state);

}  // namespace orvik::vulkan
