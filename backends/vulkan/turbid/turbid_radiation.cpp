// The Turbid radiation stage on Vulkan: checks, the resident leaf
// transport, the staged state and its Buffers, the assembly passes and the
// group download.
#include "backends/vulkan/turbid/turbid_radiation.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "backends/vulkan/shaders/shared/turbid_radiation_records.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"
#include "core/checked_size.h"
#include "core/shading/pcg32.h"
#include "physiology/turbid_radiation_medium_optics.h"

namespace orvik::vulkan {

namespace {

// Given to both ensure_slot_family and CallDescriptorSet in this file.
constexpr const char* kRadiationAssembleLabel = "turbid radiation assemble";

// The passes of one assembly submission, each followed by a barrier.
void record_turbid_radiation_assembly(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                      VkDescriptorSet set, TurbidRadiationPushConstants push) {
    // The groups pass works on one item per owner and band, so 3 owners with 4 bands make 12
    // items, while the other two passes run over samples.
    const uint32_t pairs = push.n_owners * push.n_bands;
    // The order matters: each pass may read what the one before it wrote, and the barrier after
    // each dispatch makes those writes visible to the next. Only push.pass differs between them;
    // push is a by-value copy, so the caller's constants stay as they were.
    for (uint32_t pass : {TURBID_RADIATION_PASS_UNPACK, TURBID_RADIATION_PASS_SAMPLES, TURBID_RADIATION_PASS_GROUPS}) {
        push.pass = pass;
        const uint64_t items = pass == TURBID_RADIATION_PASS_GROUPS ? pairs : push.n_samples;
        // With no items, one workgroup is still recorded; the true counts reach the shader in the
        // push constants.
        const DispatchGrid grid = dispatch_grid(std::max(workgroup_count(items, TURBID_RADIATION_GROUP), 1u));
        record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
        record_compute_to_compute_barrier(cmd);
    }
}

}  // namespace

// The XOR lets both halves of the mixed word count in the result: a mixed value of
// 0x0000000100000003 gives 3 XOR 1 = 2, where a plain cast would drop the upper half.
uint32_t turbid_radiation_seed32(uint64_t seed) {
    const uint64_t x = splitmix64_mix(seed);
    return static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32);
}

void VulkanSceneManager::ensure_turbid_radiation_assemble_pipeline() {
    // ensure_slot_family is told only the first slot, so the three handles must sit next to each
    // other. Renumbering one of them alone stops the build here.
    static_assert(kTurbidRadiationPipelineLayoutSlot == kTurbidRadiationSetLayoutSlot + 1 &&
                  kTurbidRadiationPipelineSlot == kTurbidRadiationSetLayoutSlot + 2);
    ensure_slot_family(kTurbidRadiationSetLayoutSlot, kRadiationAssembleLabel, TURBID_RADIATION_BINDING_COUNT, false,
                       sizeof(TurbidRadiationPushConstants), kTurbidRadiationAssembleProgramFile);
}

void require_turbid_radiation_scene(const VulkanSceneManager& scene) {
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error("Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    }
}

// Refusals come first, then the transport, and only then is a staged state made, so a refused
// request or failed transport stages nothing. The resident slots are shared by the scene, and this
// call overwrites several of them; its results live in Buffers of their own. If a later step
// throws, the local staged object is dropped with everything it holds.
VulkanStagedTurbidRadiation run_turbid_radiation(VulkanSceneManager& scene, const turbid::TurbidDomain& domain,
                                                 const turbid::TurbidRadiationRequest& request) {
    // 1.-5. Checks and the domain's resident Buffers.
    require_turbid_radiation_scene(scene);
    const turbid::TurbidSamplePool& pool = domain.pool;
    const uint64_t n = pool.samples.size();
    const uint64_t owners = pool.owners.size();
    const uint64_t bands = request.band_count;
    // The checked product sizes both spectrum Buffers below. 1000 samples with 4 bands give 4000
    // entries, and at three floats each that is 48000 bytes per spectrum.
    const uint64_t spectrum = checked_shape_size({n, bands}, "Vulkan resident radiation spectrum");
    const turbid::TurbidRadiationMediumOptics optics = turbid::assemble_turbid_radiation_medium_optics(
        domain, request, static_cast<uint64_t>(scene.num_optical_turbid_media()));
    if (optics.expanded_count > kNativeDeviceIndexLimit) {
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    }
    TurbidResidentBuffers& resident = scene.turbid_resident_buffers();
    const auto& domains = scene.turbid_residency().domain_buffers;
    const auto entry = domains.find(domain.domain_id);
    // An entry alone is not enough: both Buffers must be there, because the transport and the
    // assembly each bind the pair.
    if (entry == domains.end() || entry->second.samples == nullptr || entry->second.owner_offsets == nullptr) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    }
    // Counts the transport takes as 32-bit words: refused past the native
    // device index range rather than truncated.
    check_native_device_indexing(n, "Vulkan Turbid radiation sample");
    check_native_device_indexing(owners, "Vulkan Turbid radiation owner");
    // These copies share ownership, so the Buffers outlive the raw pointers placed in the
    // transport call and the binding list, even if the table drops its entry meanwhile.
    const std::shared_ptr<Buffer> samples = entry->second.samples;
    const std::shared_ptr<Buffer> owner_offsets = entry->second.owner_offsets;

    // 6. The leaf transport over all bands.
    ResidentLeafRrtCall call;
    call.samples = samples.get();
    call.owner_offsets = owner_offsets.get();
    // Points at the local optics, which therefore must stay in scope until the transport has
    // returned.
    call.optics = &optics;
    call.n_samples = static_cast<uint32_t>(n);
    call.n_owners = static_cast<uint32_t>(owners);
    call.sun_irradiance.assign(request.direct_irradiance, request.direct_irradiance + bands);
    call.sky_diffuse_radiance = optics.sky_radiance;
    // Clamped before the cast so that a large count stays positive in a signed field instead of
    // wrapping: 4294967295 rays per sample become 2147483647, not -1. The next two lines do the
    // same.
    call.n_bands = static_cast<int32_t>(std::min<uint64_t>(bands, INT32_MAX));
    call.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(request.rays_per_sample, INT32_MAX));
    call.max_depth = static_cast<int32_t>(std::min<uint32_t>(request.max_depth, INT32_MAX));
    for (int i = 0; i < 3; ++i) call.sun_dir[i] = request.sun_direction[i];
    call.seed = turbid_radiation_seed32(request.seed);
    const LeafRrtDeviceOutputs outputs = scene.run_turbid_leaf_rrt_device(resident, call);

    // 7. The staged state.
    VulkanStagedTurbidRadiation staged;
    // The new state is published in staged.store, not in the scene's own table, so the scene does
    // not list it when this function returns.
    staged.store = scene.turbid_tables().states;
    staged.token = staged.store.publish_device_radiation_state(
        domain, request.workflow_revision, std::vector<float>(request.wavelengths, request.wavelengths + bands),
        std::vector<float>(request.band_widths, request.band_widths + bands));
    staged.band_count = static_cast<uint32_t>(bands);

    // 8. Its Buffers; the planes start at 0.
    VulkanContext& context = scene.context();
    // Widening n first keeps the whole product in 64 bits. With 32 planes a sample takes 128
    // bytes, so 1000 samples need 128000.
    const VkDeviceSize planes_bytes = VkDeviceSize{n} * turbid::kTurbidStatePlaneCount * sizeof(float);
    staged.state_planes = make_resident_turbid_buffer(context, planes_bytes);
    staged.convergence = make_resident_turbid_buffer(context, VkDeviceSize{n} * sizeof(uint32_t));
    staged.direct_spectrum = make_resident_turbid_buffer(context, VkDeviceSize{spectrum} * 3 * sizeof(float));
    staged.diffuse_spectrum = make_resident_turbid_buffer(context, VkDeviceSize{spectrum} * 3 * sizeof(float));
    const Buffer& planes = *staged.state_planes;
    // Submitted ahead of the assembly, so a plane that the assembly leaves unwritten reads as 0
    // instead of whatever the new memory held.
    context.immediate_submit([&](VkCommandBuffer cmd) { record_buffer_clear(cmd, planes, planes_bytes); });

    // 9. The request's owner optics, wavelengths and the group records.
    auto& r = resident.slots;
    // Makes room in a resident slot, then copies count floats to its start. ensure_buffer_capacity
    // can replace the slot's Buffer, so pointers to it may be taken only afterwards, as the
    // binding list does.
    const auto upload = [&](size_t slot, const float* values, uint64_t count) {
        ensure_buffer_capacity(r[slot], context, VkDeviceSize{count} * sizeof(float));
        r[slot]->upload(values, VkDeviceSize{count} * sizeof(float), 0);
    };
    const uint64_t optics_count = owners * bands;
    upload(kResidentOwnerReflectance, request.reflectance, optics_count);
    upload(kResidentOwnerBackReflectance, request.back_reflectance, optics_count);
    upload(kResidentOwnerTransmittance, request.transmittance, optics_count);
    upload(kResidentOwnerDriverFraction, request.absorption_driver_fraction, optics_count);
    upload(kResidentWavelengths, request.wavelengths, bands);
    // At least one record, because Vulkan does not allow a Buffer of size zero. The host copy in
    // step 12 is sized by the same number.
    const uint64_t records = std::max<uint64_t>(optics_count, 1);
    ensure_buffer_capacity(r[kResidentGroups], context, VkDeviceSize{records} * sizeof(TurbidRadiationGroupRecord));

    // 10.-11. The assembly.
    scene.ensure_turbid_radiation_assemble_pipeline();
    PipelineHandleTable& handles = scene.pipeline_handles();
    PipelineFamily family;
    family.set_layout = handles.set_layout(kTurbidRadiationSetLayoutSlot);
    family.pipeline_layout = handles.pipeline_layout(kTurbidRadiationPipelineLayoutSlot);
    CallDescriptorSet set(context, family, TURBID_RADIATION_BINDING_COUNT, false, kRadiationAssembleLabel);
    // A Buffer's place in this list is its binding number, starting at 0: samples are binding 0,
    // the group records binding 15. The order has to match the shader's declarations, so a new
    // Buffer cannot be slipped in without shifting those after it.
    std::vector<StorageBinding> b{{samples.get()},
                                  {owner_offsets.get()},
                                  {outputs.top},
                                  {outputs.bottom},
                                  {outputs.direct_top},
                                  {outputs.direct_bottom},
                                  {outputs.sunlit_probability},
                                  {r[kResidentOwnerReflectance].get()},
                                  {r[kResidentOwnerBackReflectance].get()},
                                  {r[kResidentOwnerTransmittance].get()},
                                  {r[kResidentWavelengths].get()},
                                  {staged.state_planes.get()},
                                  {staged.convergence.get()},
                                  {staged.direct_spectrum.get()},
                                  {staged.diffuse_spectrum.get()},
                                  {r[kResidentGroups].get()}};
    // Both loops walk slot constants as contiguous ranges, continuing from binding 16. A slot
    // inserted inside a range adds a binding and moves the later ones. This function does not fill
    // these slots; it binds what they hold after the transport call, which was handed the same
    // resident object.
    for (size_t slot = kResidentOwnerMedia; slot <= kResidentOwnerActiveInstances; ++slot) b.push_back({r[slot].get()});
    for (size_t slot = kResidentPositions; slot <= kResidentActiveInstances; ++slot) b.push_back({r[slot].get()});
    // Comes last, so its binding number depends on the lengths of the two ranges above.
    b.push_back({r[kResidentOwnerDriverFraction].get()});
    set.write_storage_buffers(0, b);
    // The pass given here is only a starting value; the recording function sets it anew before
    // each dispatch.
    const TurbidRadiationPushConstants push{static_cast<uint32_t>(n), static_cast<uint32_t>(owners),
                                            static_cast<uint32_t>(bands), TURBID_RADIATION_PASS_UNPACK};
    const VkPipeline pipeline = handles.pipeline(kTurbidRadiationPipelineSlot);
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_turbid_radiation_assembly(cmd, pipeline, family.pipeline_layout, set.set, push);
        // The barriers between passes cover shader access only. This one makes the group records
        // visible to the host, which downloads them next.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });

    // 12. The group records, band 0 giving each owner's area, p_sun and
    // support.
    std::vector<TurbidRadiationGroupRecord> rows(records);
    r[kResidentGroups]->download(rows.data(), rows.size() * sizeof(TurbidRadiationGroupRecord), 0);
    staged.groups.reserve(owners);
    // Rows are stored owner by owner with the bands side by side: with 4 bands, owner 2 has rows 8
    // to 11 and its area, p_sun and support come from row 8. The ids are taken from the pool, so
    // groups keep the pool's owner order.
    for (uint64_t k = 0; k < owners; ++k) {
        turbid::TurbidRadiationGroup g;
        g.instance_id = pool.owners[k].instance_id;
        g.model_id = pool.owners[k].model_id;
        const TurbidRadiationGroupRecord& first = rows[k * bands];
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        for (uint64_t band = 0; band < bands; ++band) {
            const TurbidRadiationGroupRecord& row = rows[k * bands + band];
            g.absorbed_sw_direct.push_back(row.absorbed_sw_direct);
            g.absorbed_sw_diffuse.push_back(row.absorbed_sw_diffuse);
            g.absorbed_sw_expected.push_back(row.absorbed_sw_expected);
        }
        staged.groups.push_back(std::move(g));
    }
    return staged;
}

}  // namespace orvik::vulkan
