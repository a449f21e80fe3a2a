// The Turbid static physiology on Vulkan: checks, the staged state and its
// Buffers, the owner uploads, the one assembly pass, the reduction and the
// device checks before the state is published.
#include "backends/vulkan/turbid/turbid_static_physiology.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/turbid_physiology_records.h"
#include "backends/vulkan/turbid/turbid_state_kernel.h"
#include "core/checked_size.h"
#include "physiology/turbid_produced_state.h"

namespace orvik::vulkan {

namespace {

// Shared by the pipeline family and the descriptor set, so both carry the same name.
constexpr const char* kPhysiologyAssembleLabel = "turbid physiology assemble";

// The fields of the groups: an, gs, ci, phi_f.
constexpr uint8_t kPhysiologyFields[] = {
    static_cast<uint8_t>(turbid::TurbidStateField::an), static_cast<uint8_t>(turbid::TurbidStateField::gs),
    static_cast<uint8_t>(turbid::TurbidStateField::ci), static_cast<uint8_t>(turbid::TurbidStateField::phi_f)};

// The braces fill the record by position, so the order here must stay that of the fields in the
// shared shader header. The three flags are folded to 0 or 1: a formulation of 2 goes up as 1, and
// the comparison with the request after the pass then refuses it.
TurbidPhysiologyOwnerRecord owner_record(const turbid::StaticPhysiologyOwnerParameters& o) {
    return {o.vcmax25,
            o.jmax25,
            o.rd25,
            o.ball_berry_slope,
            o.ball_berry_intercept,
            o.quantum_yield,
            o.active != 0 ? 1u : 0u,
            o.fluorescent != 0 ? 1u : 0u,
            o.temperature_sunlit,
            o.temperature_shaded,
            o.formulation != 0 ? 1u : 0u};
}

// Binds the pipeline and set, pushes the block and dispatches one invocation
// per sample and per owner, then makes the writes visible to the reduction.
void record_turbid_physiology_assemble_pass(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                            VkDescriptorSet set, const TurbidPhysiologyPushConstants& push) {
    // One dispatch serves both counts, so the larger one sets its size: 10 samples and 12 owners
    // need 12 invocations. Both counts are pushed as well.
    const uint64_t items = std::max(push.n_samples, push.n_owners);
    // At least one workgroup is asked for, even when both counts are 0.
    const DispatchGrid grid = dispatch_grid(std::max(workgroup_count(items, TURBID_PHYSIOLOGY_GROUP), 1u));
    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
    // The reduction reads the planes and convergence words in a later compute dispatch; without
    // this barrier it could see them before the writes are visible.
    record_compute_to_compute_barrier(cmd);
}

}  // namespace

void VulkanSceneManager::ensure_turbid_physiology_assemble_pipeline() {
    // The call below gets only the first slot, so the pipeline layout and the pipeline must sit
    // directly behind it: 39, then 40 and 41. Renumbering one of them alone stops the build here.
    static_assert(kTurbidPhysiologyPipelineLayoutSlot == kTurbidPhysiologySetLayoutSlot + 1 &&
                  kTurbidPhysiologyPipelineSlot == kTurbidPhysiologySetLayoutSlot + 2);
    ensure_slot_family(kTurbidPhysiologySetLayoutSlot, kPhysiologyAssembleLabel, TURBID_PHYSIOLOGY_BINDING_COUNT, false,
                       sizeof(TurbidPhysiologyPushConstants), kTurbidPhysiologyAssembleProgramFile);
}

// Created on first use and then kept by the scene, so later runs find the same slots again.
TurbidPhysiologyBuffers& VulkanSceneManager::turbid_physiology_buffers() {
    if (!turbid_physiology_buffers_) turbid_physiology_buffers_ = std::make_unique<TurbidPhysiologyBuffers>();
    return *turbid_physiology_buffers_;
}

void require_turbid_physiology_scene(const VulkanSceneManager& scene) {
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    }
}

// Everything is built inside staged, and its token is assigned last. A throw after step 6
// therefore leaves Buffers in staged but only the default token; a throw during the checks leaves
// staged as it came in.
VulkanStagedTurbidState& run_turbid_static_physiology(VulkanSceneManager& scene, VulkanStagedTurbidState& staged,
                                                      const turbid::TurbidDomain& domain,
                                                      const turbid::StaticPhysiologyRequest& request,
                                                      const turbid::TurbidStateToken& radiation_token) {
    // 1.-5. Checks, and the resident Buffers the pass reads.
    require_turbid_physiology_scene(scene);
    // The loops below read the owner view once per pool owner without a bounds check of their own,
    // so this has to come first.
    request.validate(domain.request.view().view);
    // Tested ahead of the store lookup, so a token of another stage gets this error and not one of
    // the store's.
    if (!turbid::is_turbid_stage(radiation_token.stage, turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    }
    const turbid::TurbidSceneTables& live = scene.turbid_tables();
    // Called for its refusals alone; the result is not used.
    turbid::resolve_process_source(live.states, radiation_token, domain, live.domains);
    // A token the store accepts is not enough: the pass binds the values on the device, so the
    // Buffers themselves must be there too.
    const VulkanTurbidStateBuffers* radiation = scene.find_turbid_state_buffers(radiation_token.state_id);
    if (radiation == nullptr || radiation->values == nullptr || radiation->convergence == nullptr) {
        throw std::runtime_error(
            "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    const auto& domains = scene.turbid_residency().domain_buffers;
    const auto entry = domains.find(domain.domain_id);
    if (entry == domains.end() || entry->second.owner_offsets == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const turbid::TurbidSamplePool& pool = domain.pool;
    const uint64_t n = pool.samples.size();
    const uint64_t owners = pool.owners.size();
    // Both counts are cast to uint32_t for the push constants and the reduction, so they are
    // checked before anything is allocated.
    check_native_device_indexing(n, "Vulkan Turbid static physiology sample");
    check_native_device_indexing(owners, "Vulkan Turbid static physiology owner");
    const Buffer* owner_offsets = entry->second.owner_offsets.get();

    // 6.-7. The staged record and its Buffers; the planes start at 0.
    staged.token = turbid::TurbidStateToken{};
    // The publication at the end goes into this store and not into the live one.
    staged.store = live.states;
    VulkanContext& context = scene.context();
    // Each plane holds one 4-byte value per sample, so 1000 samples take 4000 bytes per plane. An
    // empty pool is sized as one sample, because Vulkan does not allow a Buffer of size 0.
    const VkDeviceSize planes_bytes = VkDeviceSize{std::max<uint64_t>(n, 1)} * turbid::kTurbidStatePlaneCount * 4;
    staged.state_planes = make_resident_turbid_buffer(context, planes_bytes);
    staged.convergence = make_resident_turbid_buffer(context, VkDeviceSize{std::max<uint64_t>(n, 1)} * 4);
    const Buffer& planes = *staged.state_planes;
    context.immediate_submit([&](VkCommandBuffer cmd) { record_buffer_clear(cmd, planes, planes_bytes); });

    // 8. The owners, their environment and the formulation words at -1.
    TurbidPhysiologyBuffers& buffers = scene.turbid_physiology_buffers();
    auto& slots = buffers.slots;
    std::vector<TurbidPhysiologyOwnerRecord> records;
    records.reserve(owners);
    // Record k belongs to pool owner k. The group and formulation loops below rely on the same
    // order.
    for (uint64_t k = 0; k < owners; ++k) records.push_back(owner_record(request.owner_view.data[k]));
    upload_cached_rows(slots[kPhysiologyOwners], context, records);
    const std::pair<TurbidPhysiologySlot, const turbid::TurbidBuffer<float>*> environment[] = {
        {kPhysiologyCo2, &request.co2_view},
        {kPhysiologyRelativeHumidity, &request.relative_humidity_view},
        {kPhysiologyPressure, &request.pressure_view},
        {kPhysiologyOxygen, &request.oxygen_view},
        {kPhysiologyVaporPressure, &request.vapor_pressure_view}};
    for (const auto& [slot, view] : environment) {
        upload_cached_rows(slots[slot], context, std::vector<float>(view->data, view->data + view->count));
    }
    // Reset on every run because the slot is kept between runs: a word left by an earlier run
    // could otherwise pass for this run's report.
    upload_cached_rows(slots[kPhysiologyFormulation], context,
                       std::vector<int32_t>(owners, TURBID_PHYSIOLOGY_FORMULATION_UNSET));

    // 9. The pass.
    scene.ensure_turbid_physiology_assemble_pipeline();
    PipelineHandleTable& handles = scene.pipeline_handles();
    PipelineFamily family;
    family.set_layout = handles.set_layout(kTurbidPhysiologySetLayoutSlot);
    family.pipeline_layout = handles.pipeline_layout(kTurbidPhysiologyPipelineLayoutSlot);
    CallDescriptorSet set(context, family, TURBID_PHYSIOLOGY_BINDING_COUNT, false, kPhysiologyAssembleLabel);
    // The position in the list must match the program's bindings: eight inputs, then the planes,
    // the convergence words and the formulation words it writes. The set is written after the
    // uploads, so it takes the Buffers the slots hold by then.
    set.write_storage_buffers(0, {{radiation->values.get()},
                                  {owner_offsets},
                                  {slots[kPhysiologyOwners].get()},
                                  {slots[kPhysiologyCo2].get()},
                                  {slots[kPhysiologyRelativeHumidity].get()},
                                  {slots[kPhysiologyPressure].get()},
                                  {slots[kPhysiologyOxygen].get()},
                                  {slots[kPhysiologyVaporPressure].get()},
                                  {staged.state_planes.get()},
                                  {staged.convergence.get()},
                                  {slots[kPhysiologyFormulation].get()}});
    const TurbidPhysiologyPushConstants push{static_cast<uint32_t>(n), static_cast<uint32_t>(owners),
                                             request.max_iterations, request.tolerance};
    const VkPipeline pipeline = handles.pipeline(kTurbidPhysiologyPipelineSlot);
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_turbid_physiology_assemble_pass(cmd, pipeline, family.pipeline_layout, set.set, push);
    });

    // 10.-11. The groups; every active sample of each must have converged,
    // as the CPU stage requires of each one.
    TurbidStateReductionInput input;
    input.values = staged.state_planes.get();
    input.convergence = staged.convergence.get();
    // These are the offsets the pass itself was given, which makes group k the samples of owner k.
    input.group_offsets = owner_offsets;
    input.sample_count = static_cast<uint32_t>(n);
    input.group_count = static_cast<uint32_t>(owners);
    input.field_codes = kPhysiologyFields;
    staged.groups = reduce_turbid_state_fields(context, handles,
                                               program_path(scene.trace_shader(), kTurbidStateProgramFile), input);
    for (uint64_t k = 0; k < staged.groups.size(); ++k) {
        turbid::TurbidStateGroup& g = staged.groups[k];
        // One failed sample refuses the whole state: support 12 with 11 converged throws. An owner
        // without active samples has 0 of 0 and passes.
        if (g.converged != g.support) {
            throw std::runtime_error("Vulkan Turbid static physiology did not converge. No fallback was performed.");
        }
        // The reduction is given only offsets, so the identities are filled in here from the pool.
        g.instance_id = pool.owners[k].instance_id;
        g.model_id = pool.owners[k].model_id;
    }

    // 12. The formulation each owner was solved with.
    std::vector<int32_t> reported(std::max<uint64_t>(owners, 1));
    slots[kPhysiologyFormulation]->download(reported.data(), reported.size() * sizeof(int32_t), 0);
    std::vector<uint8_t> formulation;
    formulation.reserve(owners);
    for (uint64_t k = 0; k < owners; ++k) {
        // The range test also guards the cast below, where an unset -1 would turn into 255. A
        // requested 1 reported as 0 is refused by the second test.
        if ((reported[k] != 0 && reported[k] != 1) || reported[k] != request.owner_view.data[k].formulation) {
            throw std::runtime_error(
                "Vulkan static physiology native formulation identity mismatch. No fallback was performed.");
        }
        formulation.push_back(static_cast<uint8_t>(reported[k]));
    }

    // 13. The state.
    staged.token = staged.store.publish_device_static_physiology_state(
        domain, request.workflow_revision, radiation_token, std::move(formulation), request.environment_fingerprint);
    // This is the caller's own object, returned by reference, not a copy.
    return staged;
}

}  // namespace orvik::vulkan
