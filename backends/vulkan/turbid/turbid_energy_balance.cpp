// The Turbid energy balance on Vulkan: checks, the host longwave tables, the
// staged state and its Buffers, the loop of transports and passes, the
// group reduction.
#include "backends/vulkan/turbid/turbid_energy_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/turbid_energy_balance_records.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"
#include "backends/vulkan/turbid/turbid_state_kernel.h"
#include "core/checked_size.h"
#include "turbid/contract_checks.h"

namespace orvik::vulkan {

namespace {

// Finds leaf temperatures that agree with the longwave radiation the leaves exchange, by
// alternating a ray transport with compute passes. The solver checks its inputs, builds the
// longwave tables on the host, publishes a state in a staged copy of the store and then runs the
// loop. Each step goes from emission pass to transport, output copy and solve pass; a carry pass
// and a test follow. The working slots belong to the scene and are overwritten by the next solve,
// while the result's planes are new Buffers owned by staged. Finally the planes are reduced to one
// group per owner and checked for finite values.
constexpr const char* kBalanceAssembleLabel = "turbid energy balance assemble";
// The field's enum value serves as its plane index inside the sunlit block and inside the shaded
// block.
constexpr uint32_t kTemperaturePlaneOffset = static_cast<uint32_t>(turbid::TurbidStateField::temperature);
// Covers all planes of a state at one float each; times the sample count it gives the size of a
// values Buffer.
constexpr uint32_t kStateBytesPerSample = turbid::kTurbidStatePlaneCount * sizeof(float);

// Their order here is the order in which the field codes are handed to the reduction.
constexpr turbid::TurbidStateField kGroupFields[] = {
    turbid::TurbidStateField::temperature, turbid::TurbidStateField::absorbed_lw_top,
    turbid::TurbidStateField::sensible_heat, turbid::TurbidStateField::latent_heat,
    turbid::TurbidStateField::emitted_longwave};

// With a count of 3, ids 0 to 2 pass while -1 and 3 do not. With a count of 0 no id passes.
bool names(int32_t id, uint64_t count) { return id >= 0 && static_cast<uint64_t>(id) < count; }

// The starting temperatures: the source state's sunlit and shaded planes,
// or the air's where the source is a radiation state, which holds none (its
// zeros would start every leaf at 0 K and keep inactive ones there).
void record_turbid_energy_balance_copies(VkCommandBuffer cmd, const Buffer& source, const Buffer& sunlit,
                                         const Buffer& shaded, VkDeviceSize n, std::optional<float> start) {
    const VkDeviceSize bytes = n * sizeof(float);
    if (start) {
        // vkCmdFillBuffer repeats a 32-bit word, so the float's bit pattern has to be passed: 1.0f
        // becomes 0x3F800000. A numeric cast would store the integer 1, which reads back as a tiny
        // float.
        uint32_t bits = 0;
        std::memcpy(&bits, &*start, sizeof bits);
        vkCmdFillBuffer(cmd, sunlit.buffer, 0, bytes, bits);
        vkCmdFillBuffer(cmd, shaded.buffer, 0, bytes, bits);
    } else {
        // Planes lie one after another, each n floats long, so a plane's byte offset is its index
        // times the plane size. With 1000 samples, plane 3 would start at byte 12000.
        const VkBufferCopy lit{(TURBID_STATE_PLANE_SUNLIT + kTemperaturePlaneOffset) * bytes, 0, bytes};
        const VkBufferCopy dark{(TURBID_STATE_PLANE_SHADED + kTemperaturePlaneOffset) * bytes, 0, bytes};
        vkCmdCopyBuffer(cmd, source.buffer, sunlit.buffer, 1, &lit);
        vkCmdCopyBuffer(cmd, source.buffer, shaded.buffer, 1, &dark);
    }
    // The barrier also covers work submitted later to the same queue, so the passes of the loop
    // see the starting temperatures although they are recorded in other command buffers.
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}

// The transport's top and bottom into slots 2 and 3.
void record_turbid_energy_balance_output_copy(VkCommandBuffer cmd, const LeafRrtDeviceOutputs& outputs,
                                              const Buffer& top, const Buffer& bottom, VkDeviceSize n) {
    // The transport's shader writes must be finished and visible before the copy reads them.
    // Copying into fixed slots lets the descriptor set, written once before the loop, serve every
    // step whatever Buffers the transport returns.
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    const VkBufferCopy region{0, 0, n * sizeof(float)};
    vkCmdCopyBuffer(cmd, outputs.top->buffer, top.buffer, 1, &region);
    vkCmdCopyBuffer(cmd, outputs.bottom->buffer, bottom.buffer, 1, &region);
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// One pass over items; the test's words are then read by the host.
void record_turbid_energy_balance_pass(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                       VkDescriptorSet set, const TurbidEnergyBalancePushConstants& push,
                                       uint64_t items) {
    // Zero items still dispatch one workgroup, and a last group may be only partly used, so the
    // number of invocations is no measure of the items; the push block carries the real counts.
    const DispatchGrid grid = dispatch_grid(std::max(workgroup_count(items, TURBID_ENERGY_BALANCE_GROUP), 1u));
    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
    // The following pass reads what this one wrote, and without the barrier it could start on old
    // values.
    record_compute_to_compute_barrier(cmd);
    if (push.pass == TURBID_ENERGY_BALANCE_PASS_TEST) {
        // Waiting for the submission does not by itself make shader writes visible to the host,
        // even in coherent memory; this dependency does. Only the test pass needs it, because its
        // two words are downloaded right after.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    }
}

std::vector<TurbidEnergyBalanceOwnerRecord> owner_records(const turbid::TurbidEnergyBalanceRequest& request,
                                                          uint64_t n_media, uint64_t n_instances) {
    std::vector<TurbidEnergyBalanceOwnerRecord> rows;
    rows.reserve(std::max<uint64_t>(request.owner_view.count, 1));
    for (uint64_t k = 0; k < request.owner_view.count; ++k) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = request.owner_view.data[k];
        // The initialiser goes by position, so its order must follow the shared record's fields.
        // Ids that name no resident medium or instance become the no-index marker instead of a
        // wrapped number, and a nonzero active flag such as 2 becomes 1.
        rows.push_back({names(o.transport_medium_id, n_media) ? static_cast<uint32_t>(o.transport_medium_id)
                                                              : TURBID_ENERGY_BALANCE_NO_INDEX,
                        names(o.transport_instance_id, n_instances) ? static_cast<uint32_t>(o.transport_instance_id)
                                                                    : TURBID_ENERGY_BALANCE_NO_INDEX,
                        o.active != 0 ? 1u : 0u, o.emissivity, o.sidedness, o.leaf_width, o.stomata_sides,
                        o.sensible_derivative, o.latent_coefficient, o.ground_heat, o.ground_heat_fraction});
    }
    // A Vulkan buffer cannot have size 0, so an empty owner list still yields one zeroed row to
    // allocate and upload.
    if (rows.empty()) rows.push_back({});
    return rows;
}

}  // namespace

// Owners are taken in request order, so entry k of the owner lists belongs to owner k. Their ids
// are copied as given, without the no-index marker that the device records use.
TurbidEnergyBalanceLongwave make_turbid_energy_balance_longwave(const turbid::TurbidDomain& domain,
                                                                const turbid::TurbidEnergyBalanceRequest& request,
                                                                uint64_t n_media, uint64_t n_instances) {
    turbid::TurbidEnergyBalanceLongwaveTables tables =
        turbid::make_turbid_energy_balance_longwave_tables(request, n_media, n_instances);
    TurbidEnergyBalanceLongwave out;
    turbid::TurbidRadiationMediumOptics& optics = out.optics;
    optics.reflectance = std::move(tables.medium_reflectance);
    // Copied from optics, not from tables, whose vector was moved away on the line before.
    optics.back_reflectance = optics.reflectance;
    // Leaves let no longwave through, so what is not reflected is absorbed: an emissivity of 0.95
    // gives a reflectance of 0.05 and an absorptivity of 0.95.
    optics.transmittance.assign(n_media, 0.0f);
    optics.sky_radiance = {request.sky_lw_radiance};
    // The leading 0 and one end per owner delimit the active lists: three owners give 0, 1, 2, 3,
    // so owner 1 has just entry 1, which is its own medium.
    optics.active_offsets.push_back(0);
    for (uint64_t k = 0; k < request.owner_view.count; ++k) {
        const turbid::TurbidEnergyBalanceOwnerParameters& o = request.owner_view.data[k];
        optics.owner_transport_media.push_back(o.transport_medium_id);
        optics.owner_transport_instances.push_back(o.transport_instance_id);
        optics.active_transport_media.push_back(o.transport_medium_id);
        optics.active_transport_instances.push_back(o.transport_instance_id);
        optics.active_offsets.push_back(static_cast<int32_t>(k + 1));
    }
    optics.expanded_count = domain.pool.samples.size();
    out.instance_lw_radiance = std::move(tables.instance_lw_radiance);
    out.instance_emissivity = std::move(tables.instance_emissivity);
    return out;
}

bool turbid_energy_balance_settled(const TurbidEnergyBalanceTest& test, float tolerance) {
    // Must come before the comparison: comparing with NaN yields false, so the loop would run on
    // to its limit as if it merely had not settled.
    if (std::isnan(test.measure)) throw std::runtime_error(kTurbidEnergyBalanceNonFinite);
    // At a tolerance of 0.01, a measure of 0.004 or exactly 0.01 settles if the flag is set; with
    // the flag at 0 no measure does.
    return test.flag != 0 && tolerance >= test.measure;
}

void require_turbid_energy_balance_scene(const VulkanSceneManager& scene) {
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    }
}

void VulkanSceneManager::ensure_turbid_energy_balance_assemble_pipeline() {
    // Only the first slot is passed on, and the family takes the two after it. Renumbering one of
    // the three constants alone would break that, so the build stops.
    static_assert(kTurbidEnergyBalancePipelineLayoutSlot == kTurbidEnergyBalanceSetLayoutSlot + 1 &&
                  kTurbidEnergyBalancePipelineSlot == kTurbidEnergyBalanceSetLayoutSlot + 2);
    ensure_slot_family(kTurbidEnergyBalanceSetLayoutSlot, kBalanceAssembleLabel, TURBID_ENERGY_BALANCE_BINDING_COUNT,
                       false, sizeof(TurbidEnergyBalancePushConstants), kTurbidEnergyBalanceAssembleProgramFile);
}

// Made on first use and then kept by the scene, so later solves find their slots already allocated
// and grow them only when needed.
TurbidEnergyBalanceBuffers& VulkanSceneManager::turbid_energy_balance_buffers() {
    if (!turbid_energy_balance_buffers_)
        turbid_energy_balance_buffers_ = std::make_unique<TurbidEnergyBalanceBuffers>();
    return *turbid_energy_balance_buffers_;
}

// If the third test settles, three steps and the closing one give 4. A limit of 0 skips the loop
// and its tests and returns 1. Carry runs before the test, so the test must judge what carry has
// left behind.
uint32_t iterate_turbid_energy_balance(const TurbidEnergyBalanceLoop& loop, uint32_t max_iterations, float tolerance) {
    uint32_t steps = 0;
    for (uint32_t i = 1; i <= max_iterations; ++i) {
        loop.step();
        ++steps;
        loop.carry();
        if (turbid_energy_balance_settled(loop.test(), tolerance)) break;
    }
    loop.step();
    loop.carry();
    return steps + 1;
}

// Fills staged as it goes, so after an exception it may hold a store and token without finished
// planes and must not be committed. The returned reference is staged itself.
VulkanStagedTurbidState& solve_resident_turbid_energy_balance(VulkanSceneManager& scene,
                                                              VulkanStagedTurbidState& staged,
                                                              const turbid::TurbidDomain& domain,
                                                              const turbid::TurbidEnergyBalanceRequest& request,
                                                              uint64_t source_state_id) {
    // 1.-3. Checks.
    request.validate(domain.request.view().view);
    require_turbid_energy_balance_scene(scene);
    const turbid::TurbidSamplePool& pool = domain.pool;
    const uint64_t n = pool.samples.size();
    const uint64_t owners = pool.owners.size();
    // Both counts are later narrowed to uint32_t for the push block, the transport and the
    // reduction, so they have to be checked before that.
    check_native_device_indexing(n, "Turbid energy-balance sample");
    check_native_device_indexing(owners, "Turbid energy-balance owner");
    const VulkanTurbidStateBuffers* source = scene.find_turbid_state_buffers(source_state_id);
    // The size check protects the temperature copies, whose offsets are computed from n: a Buffer
    // made for fewer samples would be read past its end. Convergence must be present too, although
    // the passes bind only the values.
    if (source == nullptr || source->values == nullptr || source->convergence == nullptr ||
        source->values->size < VkDeviceSize{n} * kStateBytesPerSample) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    const auto& domains = scene.turbid_residency().domain_buffers;
    const auto entry = domains.find(domain.domain_id);
    if (entry == domains.end() || entry->second.samples == nullptr || entry->second.owner_offsets == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    // The executor holds its own references: a commit may drop the table's.
    const std::shared_ptr<Buffer> source_values = source->values;
    const std::shared_ptr<Buffer> samples = entry->second.samples;
    const std::shared_ptr<Buffer> owner_offsets = entry->second.owner_offsets;

    // 4. The host longwave tables; a conflict is refused before any device
    // work.
    const auto n_media = static_cast<uint64_t>(std::max(scene.num_optical_turbid_media(), 0));
    const auto n_instances = static_cast<uint64_t>(std::max(scene.num_instances(), 0));
    const TurbidEnergyBalanceLongwave longwave =
        make_turbid_energy_balance_longwave(domain, request, n_media, n_instances);
    TurbidEnergyBalanceBuffers& buffers = scene.turbid_energy_balance_buffers();

    // 5. The staged state.
    staged.store = scene.turbid_tables().states;
    // Publishing touches only the copied store, and it comes before the result's Buffers are
    // created, so a refused publication costs no device memory.
    staged.token =
        staged.store.publish_device_energy_balance_state(domain, request.workflow_revision, request.source_token);

    // 6. Its Buffers; the planes start at 0.
    VulkanContext& context = scene.context();
    // At least one row, because the Buffers must have a nonzero size even for a domain without
    // samples.
    const VkDeviceSize rows = std::max<uint64_t>(n, 1);
    staged.state_planes = make_resident_turbid_buffer(context, rows * kStateBytesPerSample);
    staged.convergence = make_resident_turbid_buffer(context, rows * sizeof(uint32_t));
    const Buffer& planes = *staged.state_planes;
    // New device memory has undefined contents. Clearing it makes sure that a plane entry no pass
    // writes reads as 0 in the reduction.
    context.immediate_submit(
        [&](VkCommandBuffer cmd) { record_buffer_clear(cmd, planes, rows * kStateBytesPerSample); });

    // 7. The slots; the owner records and the instances' grey bodies.
    auto& r = buffers.slots;
    const std::vector<TurbidEnergyBalanceOwnerRecord> records = owner_records(request, n_media, n_instances);
    const VkDeviceSize record_bytes = records.size() * sizeof(TurbidEnergyBalanceOwnerRecord);
    const VkDeviceSize sample_bytes = rows * sizeof(float);
    const VkDeviceSize instance_bytes = std::max<uint64_t>(n_instances, 1) * sizeof(float);
    // Growing a slot may replace its Buffer, so all slots are sized before the descriptor set and
    // the transport call take raw pointers to them. Resizing one later would leave those pointers
    // stale.
    ensure_buffer_capacity(r[kEnergyBalanceOwners], context, record_bytes);
    for (size_t slot : {kEnergyBalanceSolvedSunlit, kEnergyBalanceLongwaveTop, kEnergyBalanceLongwaveBottom}) {
        ensure_buffer_capacity(r[slot], context, sample_bytes);
    }
    ensure_buffer_capacity(r[kEnergyBalanceInstanceEmissivity], context, instance_bytes);
    ensure_buffer_capacity(r[kEnergyBalanceSunlit], context, sample_bytes);
    ensure_buffer_capacity(r[kEnergyBalanceShaded], context, sample_bytes);
    ensure_buffer_capacity(r[kEnergyBalanceInstanceRadiance], context, instance_bytes);
    ensure_buffer_capacity(r[kEnergyBalanceSolvedShaded], context, sample_bytes);
    ensure_buffer_capacity(r[kEnergyBalanceMeasure], context, sizeof(float));
    ensure_buffer_capacity(r[kEnergyBalanceFlag], context, sizeof(uint32_t));
    r[kEnergyBalanceOwners]->upload(records.data(), record_bytes, 0);
    // Without instances the one-float Buffers exist only so that they can be bound; there is
    // nothing to upload.
    if (n_instances > 0) {
        r[kEnergyBalanceInstanceRadiance]->upload(longwave.instance_lw_radiance.data(), n_instances * sizeof(float), 0);
        r[kEnergyBalanceInstanceEmissivity]->upload(longwave.instance_emissivity.data(), n_instances * sizeof(float),
                                                    0);
    }

    // 8. The starting temperatures.
    const bool radiation_source =
        turbid::is_turbid_stage(request.source_token.stage, turbid::TurbidWorkflowStage::radiation);
    // An empty value selects the copy of the source's own temperature planes; a radiation source
    // fills both slots with the air temperature instead.
    const std::optional<float> start = radiation_source ? std::optional<float>(request.air_temperature) : std::nullopt;
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_turbid_energy_balance_copies(cmd, *source_values, *r[kEnergyBalanceSunlit], *r[kEnergyBalanceShaded], n,
                                            start);
    });

    // 9. The pipeline and the call's set: layout, pool and writes all hold
    // the same fifteen bindings.
    scene.ensure_turbid_energy_balance_assemble_pipeline();
    PipelineHandleTable& handles = scene.pipeline_handles();
    PipelineFamily family;
    family.set_layout = handles.set_layout(kTurbidEnergyBalanceSetLayoutSlot);
    family.pipeline_layout = handles.pipeline_layout(kTurbidEnergyBalancePipelineLayoutSlot);
    CallDescriptorSet set(context, family, TURBID_ENERGY_BALANCE_BINDING_COUNT, false, "turbid energy balance");
    // The position in this list is the binding number, which differs from the slot number: the
    // longwave top is slot 2 but binding 4. The source values are bound twice, at 0 and 6, and the
    // flag comes last at 14.
    set.write_storage_buffers(0, {{source_values.get()},
                                  {owner_offsets.get()},
                                  {r[kEnergyBalanceOwners].get()},
                                  {r[kEnergyBalanceSolvedSunlit].get()},
                                  {r[kEnergyBalanceLongwaveTop].get()},
                                  {r[kEnergyBalanceLongwaveBottom].get()},
                                  {source_values.get()},
                                  {r[kEnergyBalanceSunlit].get()},
                                  {r[kEnergyBalanceShaded].get()},
                                  {r[kEnergyBalanceInstanceRadiance].get()},
                                  {staged.state_planes.get()},
                                  {staged.convergence.get()},
                                  {r[kEnergyBalanceSolvedShaded].get()},
                                  {r[kEnergyBalanceMeasure].get()},
                                  {r[kEnergyBalanceFlag].get()}});

    // 10. The push block, the test's words, the transport's buffers.
    TurbidEnergyBalancePushConstants push{static_cast<uint32_t>(n),         static_cast<uint32_t>(owners),
                                          TURBID_ENERGY_BALANCE_PASS_CARRY, request.air_temperature,
                                          request.vapor_pressure,           request.newton_max_iterations,
                                          request.newton_tolerance,         request.damping,
                                          request.convergence_tolerance};
    const float zero = 0.0f;
    const uint32_t one = 1;
    r[kEnergyBalanceMeasure]->upload(&zero, sizeof zero, 0);
    r[kEnergyBalanceFlag]->upload(&one, sizeof one, 0);
    TurbidResidentBuffers& resident = scene.turbid_resident_buffers();

    // 11. The loop. The leaves radiate at their current temperatures: pass 1
    // writes each owner's emission into the device radiance the transport
    // reads.
    ResidentLeafRrtCall call;
    // The call holds plain pointers. The shared pointers above and the local longwave tables must
    // therefore live until the loop has ended.
    call.samples = samples.get();
    call.owner_offsets = owner_offsets.get();
    call.optics = &longwave.optics;
    call.n_samples = static_cast<uint32_t>(n);
    call.n_owners = static_cast<uint32_t>(owners);
    // The sun gives nothing in the single thermal band; the sky's longwave radiance is the
    // incoming light.
    call.sun_irradiance = {0.0f};
    call.sky_diffuse_radiance = {request.sky_lw_radiance};
    call.n_bands = 1;
    // The request's counts are unsigned. A value of 3000000000 would turn negative in the cast, so
    // it is capped at 2147483647 first.
    call.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(request.rays_per_sample, INT32_MAX));
    call.max_depth = static_cast<int32_t>(std::min<uint32_t>(request.max_depth, INT32_MAX));
    // With the same seed in each iteration, a change in temperature between two iterations does
    // not stem from a new seed.
    call.seed = 0;
    call.thermal_mode = true;
    call.device_instance_lw_radiance = r[kEnergyBalanceInstanceRadiance].get();
    call.device_instance_emissivity = r[kEnergyBalanceInstanceEmissivity].get();
    const VkPipeline pipeline = handles.pipeline(kTurbidEnergyBalancePipelineSlot);
    const auto dispatch_turbid_energy_balance_pass = [&](uint32_t pass, uint64_t items) {
        // The push block is shared by all passes and is captured by reference, so the pass number
        // has to be set before the command buffer is recorded.
        push.pass = pass;
        context.immediate_submit([&](VkCommandBuffer cmd) {
            record_turbid_energy_balance_pass(cmd, pipeline, family.pipeline_layout, set.set, push, items);
        });
    };
    // The order matters: the transport reads the radiance that the emission pass has just written,
    // and the solve pass reads the transport's output from the slots. Emission runs over owners,
    // the solve over samples.
    const auto run_turbid_energy_balance_step = [&] {
        dispatch_turbid_energy_balance_pass(TURBID_ENERGY_BALANCE_PASS_EMISSION, owners);
        const LeafRrtDeviceOutputs outputs = scene.run_turbid_leaf_rrt_device(resident, call);
        context.immediate_submit([&](VkCommandBuffer cmd) {
            record_turbid_energy_balance_output_copy(cmd, outputs, *r[kEnergyBalanceLongwaveTop],
                                                     *r[kEnergyBalanceLongwaveBottom], n);
        });
        dispatch_turbid_energy_balance_pass(TURBID_ENERGY_BALANCE_PASS_SOLVE, n);
    };
    TurbidEnergyBalanceLoop loop;
    loop.step = run_turbid_energy_balance_step;
    loop.carry = [&] { dispatch_turbid_energy_balance_pass(TURBID_ENERGY_BALANCE_PASS_CARRY, n); };
    loop.test = [&] {
        // Clears the previous test's result. A measure of 0 with the flag at 1 counts as settled,
        // so the loop goes on only if the pass changes these words.
        r[kEnergyBalanceMeasure]->upload(&zero, sizeof zero, 0);
        r[kEnergyBalanceFlag]->upload(&one, sizeof one, 0);
        dispatch_turbid_energy_balance_pass(TURBID_ENERGY_BALANCE_PASS_TEST, n);
        TurbidEnergyBalanceTest test;
        r[kEnergyBalanceMeasure]->download(&test.measure, sizeof test.measure, 0);
        r[kEnergyBalanceFlag]->download(&test.flag, sizeof test.flag, 0);
        return test;
    };
    iterate_turbid_energy_balance(loop, request.max_iterations, request.convergence_tolerance);

    // 12. The groups, each named after its owner. A NaN that reached the
    // planes after the last test ends the run here, before any commit.
    std::vector<uint8_t> codes;
    for (const turbid::TurbidStateField f : kGroupFields) codes.push_back(static_cast<uint8_t>(f));
    TurbidStateReductionInput input;
    input.values = staged.state_planes.get();
    input.convergence = staged.convergence.get();
    // The owners' offsets double as group offsets, so group k belongs to owner k, which the naming
    // loop below relies on.
    input.group_offsets = owner_offsets.get();
    input.sample_count = static_cast<uint32_t>(n);
    input.group_count = static_cast<uint32_t>(owners);
    input.field_codes = codes;
    staged.groups = reduce_turbid_state_fields(context, handles,
                                               program_path(scene.trace_shader(), kTurbidStateProgramFile), input);
    for (size_t k = 0; k < staged.groups.size(); ++k) {
        staged.groups[k].instance_id = pool.owners[k].instance_id;
        staged.groups[k].model_id = pool.owners[k].model_id;
    }
    // Throwing here leaves the live tables untouched, as the result exists only in staged.
    if (!turbid::turbid_state_groups_finite(staged.groups)) throw std::runtime_error(kTurbidEnergyBalanceNonFinite);
    return staged;
}

VulkanStagedTurbidState& run_turbid_energy_balance(VulkanSceneManager& scene, VulkanStagedTurbidState& staged,
                                                   const turbid::TurbidDomain& domain,
                                                   const turbid::TurbidEnergyBalanceRequest& request,
                                                   uint64_t source_state_id) {
    return solve_resident_turbid_energy_balance(scene, staged, domain, request, source_state_id);
}

}  // namespace orvik::vulkan
