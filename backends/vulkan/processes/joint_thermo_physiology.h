// The joint thermo-physiology solve on Vulkan: the program
// joint_thermo_physiology.spv, its Buffers and its passes. Phase 0 publishes
// the element temperatures as longwave sources, phases 1 and 2 solve and
// verify the elements against the transported longwave, phase 3 writes the
// per-sample records of the Turbid state the solve derives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/joint_records.h"
#include "physiology/joint_iterations.h"
#include "physiology/joint_request.h"
#include "physiology/joint_result.h"
#include "physiology/turbid_radiation_medium_optics.h"
#include "turbid/domain_registry.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

namespace orvik::vulkan {

class Buffer;
class VulkanContext;
class VulkanSceneManager;

inline constexpr std::size_t kJointThermoPhysiologyFirstSlot = 54;
inline constexpr char kJointThermoPhysiologyProgramFile[] = "joint_thermo_physiology.spv";
inline constexpr char kJointThermoPhysiologyExecutor[] = "vulkan.slang.joint_thermo_physiology";
inline constexpr char kJointNonFinite[] =
    "Vulkan joint thermo-physiology produced non-finite element values. No fallback was performed.";

// What a joint run hands the joint body: the record and thermal arrays it
// validates, and what publish_joint_thermal_state moves into the scene. The
// run changes nothing in the scene but its pipeline and buffer caches.
struct VulkanJointThermoPhysiologyResult {
    physiology::JointThermalPublication publication;
    // Primitive arrays of n_primitives values and instance arrays of
    // n_instances values, as the last transport step read them.
    physiology::JointStagedThermalArrays thermal;
    // A copy of the scene's store holding the derived static-physiology
    // state; empty without Turbid elements.
    turbid::TurbidStateStore staged_store;
    // Of the derived state; state id 0 when none was derived.
    turbid::TurbidStateToken first_token;
    // The derived state's per-sample records (128 bytes each) and
    // convergence words, written by the program; null without a derived
    // state. The publication commits them with staged_store and first_token
    // as one VulkanStagedTurbidState.
    std::shared_ptr<Buffer> turbid_state_planes;
    std::shared_ptr<Buffer> turbid_convergence;
    // The JointElementState of the run (26 arrays of n_elements f32), which
    // becomes the scene's generation Buffer on publication.
    std::shared_ptr<Buffer> generation_state;
    // Solve passes run and 16-byte status records read back, added to the
    // scene's counters on publication.
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
};

// Solves the request's elements with the scene's longwave exchange on the
// device; throws on every refusal and device failure with the scene as it
// was. An unconverged result is returned, not thrown.
VulkanJointThermoPhysiologyResult run_joint_thermo_physiology(const VulkanSceneManager& scene,
                                                              const physiology::JointThermoPhysiologyRequest& request);

// The run's Buffers: each of max(bytes, 4) bytes, storage and transfer
// source and destination, host-visible and coherent (device-local when the
// device has such memory), kept alive until the run ends.
class JointBufferList {
public:
    explicit JointBufferList(const VulkanContext& context);

    std::shared_ptr<Buffer> create(std::size_t bytes) const;
    // Uploads the bytes; an empty array leaves four zero bytes.
    std::shared_ptr<Buffer> create_filled(const void* data, std::size_t bytes) const;
    template <class T>
    std::shared_ptr<Buffer> create_filled(const std::vector<T>& values) const {
        return create_filled(values.data(), values.size() * sizeof(T));
    }
    // Keeps the Buffer for the rest of the run and yields it for binding.
    const Buffer* retain(std::shared_ptr<Buffer> buffer);

private:
    const VulkanContext& context_;
    std::vector<std::shared_ptr<Buffer>> kept_;
};

// The 45 Buffers of the program, by binding.
using JointBindings = std::array<const Buffer*, JOINT_BINDING_COUNT>;

// One descriptor set of the program over the bindings; each pass is one
// synchronous submission of a dispatch over the phase's items (samples in
// phase 3, elements otherwise) and a barrier that makes its writes visible
// to later passes and to the host.
class JointThermoPhysiologyProgram {
public:
    JointThermoPhysiologyProgram(VulkanSceneManager& scene, const JointBindings& bindings);

    void run(const JointThermoPhysiologyPushConstants& push);

private:
    VulkanSceneManager& scene_;
    PipelineFamily family_;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    CallDescriptorSet set_;
};

// The one Turbid domain the request's Turbid elements name, 0 without
// Turbid elements. Refuses a domain id of 0 ("Vulkan joint_thermo_physiology
// requires a resident Turbid domain. No fallback was performed.") and two
// domains ("Vulkan joint_thermo_physiology currently requires one resident
// Turbid domain. No fallback was performed."), both std::runtime_error.
std::uint64_t joint_turbid_domain(const physiology::JointThermoPhysiologyRequest& request);

// Per owner of the domain (n_owners of them), the request element whose
// local index names it. std::out_of_range "Vulkan joint Turbid owner is
// outside the domain" for a local index at or beyond n_owners;
// std::invalid_argument "Vulkan joint request does not cover every resident
// Turbid owner" when an owner is left without an element.
std::vector<std::uint32_t> joint_owner_elements(const physiology::JointThermoPhysiologyRequest& request,
                                                std::uint64_t n_owners);

// The status of a solve pass as the iteration reads it. A maximum that is
// not finite comes from an element whose values are not: std::runtime_error
// kJointNonFinite rather than passes that can never settle.
physiology::JointIterationStatus joint_iteration_status(const JointIterationStatus& device);

// Per instance the longwave radiance (W m-2 sr-1) of the grey body the
// thermal arrays describe: emissivity sigma ((1 - f) T_shaded^4 + f
// T_sunlit^4) / pi.
std::vector<float> joint_instance_radiance(const physiology::JointStagedThermalArrays& thermal);

// The resident leaf transport's view of the domain: per owner the medium
// and instance of its element, each owner active on its own medium only,
// and per scene medium (n_media) the longwave reflectance 1 - emissivity of
// its leaves on both faces, no transmittance. Refuses an uncovered owner, a
// medium outside the scene and a medium whose leaves disagree
// (joint_medium_reflectance).
turbid::TurbidRadiationMediumOptics joint_leaf_optics(const physiology::JointThermoPhysiologyRequest& request,
                                                      const turbid::TurbidDomain& domain, std::int32_t n_media);

// The grid of a pass: the phase's items (samples in phase 3, elements
// otherwise) in workgroups of JOINT_GROUP, folded into y past the device's
// x limit (dispatch_grid); the program forms its item from both.
DispatchGrid joint_pass_grid(const JointThermoPhysiologyPushConstants& push);

// Binds, pushes and dispatches one pass, then the barrier.
void record_joint_thermo_physiology_pass(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                         VkDescriptorSet set, const JointThermoPhysiologyPushConstants& push);

}  // namespace orvik::vulkan
