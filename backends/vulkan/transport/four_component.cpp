// The four-component imager on Vulkan: dispatches of four_component.spv over
// 8 x 8 pixel tiles, each pixel tracing its own sample rays, a bounded number
// per dispatch with its stream and counts carried to the next.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/shading/camera.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/transport/four_component.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "backends/vulkan/shaders/shared/four_component_records.h"
#include "core/checked_size.h"
#include "core/four_component_result.h"
#include "core/requests/four_component.h"
#include "core/runtime/interrupt_poll.h"

namespace orvik::vulkan {

namespace {

constexpr const char* kFourComponentLabel = "four_component";
constexpr uint32_t kFourComponentBindings = 8;  // the top level and seven storage buffers
// Sample budget of one pass over the whole image, shared out among the pixels by
// four_component_pass_samples.
constexpr uint64_t kPassImageSamples = 65536;
// The order here is not the order of the shader bindings: the two readback slots are copy targets
// and are never bound. The binding order is the list given to write_storage_buffers in
// simulate_four_component, so a new slot needs an entry there too if the program is to read it.
enum FourComponentSlot : size_t {
    kFourComponentPositions,
    kFourComponentTriangles,
    kFourComponentMeshes,
    kFourComponentInstances,
    kFourComponentLabels,
    kFourComponentLabelsReadback,
    kFourComponentFractions,
    kFourComponentFractionsReadback,
    kFourComponentPassState,
};
// The program writes these as storage and the last pass copies them to the readback buffers, which
// needs the transfer source bit. The pass state is created without that bit because it stays on
// the device.
constexpr VkBufferUsageFlags kDeviceResult = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// Gives one record per instance, in table order. The transform is read as three rows of four
// floats, so row 2 comes from floats 8 to 11.
std::vector<FourComponentInstanceRecord> four_component_instances(const SceneTables& tables) {
    std::vector<FourComponentInstanceRecord> records(static_cast<size_t>(tables.instance_count));
    for (size_t i = 0; i < records.size(); ++i) {
        const InstanceRecord& instance = tables.instances[i];
        for (int row = 0; row < 3; ++row) {
            const float* t = instance.transform + 4 * row;
            records[i].transform_rows[row] = {t[0], t[1], t[2], t[3]};
        }
        records[i].mesh_id = instance.mesh_id;
    }
    return records;
}

}  // namespace

// A size of zero or less becomes 0 before the cast, because a negative number turned unsigned
// would ask for an enormous grid. With tiles of 8, an image of 20 x 8 pixels gives (3, 1, 1), the
// last column of tiles being partly outside the image.
DispatchGrid four_component_grid(int32_t width, int32_t height) {
    return DispatchGrid{workgroup_count(static_cast<uint64_t>(width > 0 ? width : 0), FOUR_COMPONENT_TILE),
                        workgroup_count(static_cast<uint64_t>(height > 0 ? height : 0), FOUR_COMPONENT_TILE), 1};
}

FourComponentPushConstants four_component_push(const SceneTables& tables, int32_t num_samples,
                                               int32_t terrain_instance_id) {
    const SensorDescription& sensor = tables.sensor;
    FourComponentPushConstants push{};
    // The length is that of the push block's field, so cam_xform must hold at least as many bytes
    // in the same row layout.
    std::memcpy(push.camera, sensor.cam_xform, sizeof push.camera);
    push.sun_x = tables.emitter.direction[0];
    push.sun_y = tables.emitter.direction[1];
    push.sun_z = tables.emitter.direction[2];
    push.width = sensor.width;
    push.height = sensor.height;
    push.num_samples = num_samples;
    push.terrain_instance_id = terrain_instance_id;
    push.ortho_width = sensor.ortho_width;
    push.ortho_height = sensor.ortho_height;
    push.num_repetitions = tables.repetition.num_repetitions > 0 ? tables.repetition.num_repetitions : 0;
    push.scene_x_size = tables.repetition.scene_x_size;
    push.scene_y_size = tables.repetition.scene_y_size;
    push.scene_top = tables.bounds_max[2];
    // As returned, the block describes a single pass holding all samples. The loop in
    // simulate_four_component overwrites these two fields before each dispatch and leaves the rest
    // alone.
    push.first_sample = 0;
    push.pass_samples = num_samples;
    return push;
}

// An image of 64 x 64 has 4,096 pixels and gets 65,536 / 4,096 = 16 samples per pass. One of 1,000
// x 1,000 would get 0 and is raised to 1, so that a pass always makes progress. Zero pixels count
// as one to keep the division defined.
int32_t four_component_pass_samples(uint64_t pixels, int32_t num_samples) {
    const uint64_t per_pixel = std::max<uint64_t>(1, kPassImageSamples / std::max<uint64_t>(1, pixels));
    return static_cast<int32_t>(std::min<uint64_t>(per_pixel, static_cast<uint64_t>(std::max(num_samples, 1))));
}

// Builds the pipeline and its descriptor set on first use and keeps both for later runs. A
// non-empty pipeline list is the sign that both exist.
void VulkanSceneManager::ensure_four_component_pipeline() {
    if (!four_component_family_.pipelines.empty()) return;
    create_program_family(*context_, four_component_family_, kFourComponentLabel,
                          {kFourComponentBindings, true, sizeof(FourComponentPushConstants)},
                          program_path(trace_shader_, "four_component.spv"));
    try {
        four_component_set_ =
            std::make_unique<CallDescriptorSet>(*context_, four_component_family_, kFourComponentBindings - 1, true);
    } catch (...) {
        // The family goes too when the set fails: the early return above looks at the pipelines
        // alone, so leaving them would make the next call skip the set and then use a null
        // pointer.
        four_component_family_.destroy(context_->device());
        throw;
    }
}

// Checks the scene and the sizes, refreshes the cached buffers, runs the samples in passes, and
// copies labels and fractions to the host after the last pass. The result is a local until the
// return, so a caller gets nothing from a run that throws.
FourComponentResult VulkanSceneManager::simulate_four_component(int32_t num_samples, int32_t terrain_instance_id) {
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before FourComponent classification");
    }
    if (num_samples <= 0) throw std::invalid_argument("Vulkan FourComponent num_samples must be positive");
    const SceneTables tables = this->tables();
    // The imager shoots parallel rays along the camera axis: another sensor
    // type would be classified as if it were orthographic.
    if (tables.sensor.type != kCameraOrthographic) {
        throw std::invalid_argument("Vulkan FourComponent classification needs an orthographic sensor (type " +
                                    std::to_string(kCameraOrthographic) + "), not type " +
                                    std::to_string(tables.sensor.type));
    }
    check_optional_instance_id("terrain_instance_id", terrain_instance_id, tables.instance_count);
    check_four_component_sensor(tables.sensor);

    FourComponentResult result;
    result.width = tables.sensor.width;
    result.height = tables.sensor.height;
    result.execution = native_execution_record(kNativeBackendVulkan, kNativeWorkflowFourComponentClassification,
                                               "vulkan.rayquery.four_component");
    // Both factors are widened first, since the product of two 32-bit sizes can exceed 32 bits.
    const uint64_t pixels = static_cast<uint64_t>(result.width) * static_cast<uint64_t>(result.height);
    check_native_device_indexing(pixels * kFourComponentClasses, "four-component fraction element count");
    // Refused before anything is allocated: no descriptor could address it.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_->physical_device, &properties);
    // The numbers 5, 6 and 7 in these checks are the binding numbers of labels, fractions and pass
    // state in the list written below, which starts at binding 1. They must move together with
    // that list.
    check_storage_range(5, pixels * sizeof(uint32_t), properties.limits.maxStorageBufferRange);
    check_storage_range(6, pixels * sizeof(glsl::vec4), properties.limits.maxStorageBufferRange);
    const int32_t pass_samples = four_component_pass_samples(pixels, num_samples);
    // A pixel's stream and counts go on from pass to pass, so the passes
    // may be sized by time; a single sample carries nothing, and its
    // (unread) pass state is one row.
    const uint64_t pass_state_bytes = (num_samples > 1 ? pixels : 1) * 2 * sizeof(glsl::uvec4);
    check_storage_range(7, pass_state_bytes, properties.limits.maxStorageBufferRange);

    // The scene check refuses what the checks above do not cover.
    check_settings();
    ensure_four_component_pipeline();
    if (!four_component_buffers_) four_component_buffers_ = std::make_unique<FourComponentBuffers>();
    auto& slots = four_component_buffers_->slots;
    OpticalGeometryRecords geometry;
    pack_optical_meshes(std::span<const MeshTable>(tables.meshes, static_cast<size_t>(tables.mesh_count)), geometry);
    upload_cached_rows(slots[kFourComponentPositions], *context_, geometry.positions, glsl::vec4{0, 0, 0, 1});
    upload_cached_rows(slots[kFourComponentTriangles], *context_, geometry.triangles);
    upload_cached_rows(slots[kFourComponentMeshes], *context_, geometry.meshes);
    upload_cached_rows(slots[kFourComponentInstances], *context_, four_component_instances(tables));
    const VkDeviceSize label_bytes = pixels * sizeof(uint32_t);
    const VkDeviceSize fraction_bytes = pixels * sizeof(glsl::vec4);
    Buffer& labels = ensure_device_buffer(slots[kFourComponentLabels], *context_, label_bytes, kDeviceResult);
    Buffer& labels_readback = ensure_readback_buffer(slots[kFourComponentLabelsReadback], *context_, label_bytes);
    Buffer& fractions = ensure_device_buffer(slots[kFourComponentFractions], *context_, fraction_bytes, kDeviceResult);
    Buffer& fractions_readback =
        ensure_readback_buffer(slots[kFourComponentFractionsReadback], *context_, fraction_bytes);
    Buffer& pass_state = ensure_device_buffer(slots[kFourComponentPassState], *context_, pass_state_bytes,
                                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

    // The set outlives the call, while the slots may hold new buffers and the scene a new top
    // level, so all bindings are written again for each run.
    four_component_set_->write_acceleration_structure(top_level());
    four_component_set_->write_storage_buffers(1, {{slots[kFourComponentPositions].get()},
                                                   {slots[kFourComponentTriangles].get()},
                                                   {slots[kFourComponentMeshes].get()},
                                                   {slots[kFourComponentInstances].get()},
                                                   {&labels},
                                                   {&fractions},
                                                   {&pass_state}});
    FourComponentPushConstants push = four_component_push(tables, num_samples, terrain_instance_id);
    const DispatchGrid grid = four_component_grid(result.width, result.height);
    const VkPipeline pipeline = four_component_family_.pipelines.front();
    const VkPipelineLayout layout = four_component_family_.pipeline_layout;
    const VkDescriptorSet set = four_component_set_->set;
    PassSizer sizer = dispatch_pass_sizer(pass_samples);
    // The step is the size of the pass just run, because push.pass_samples is set inside the body.
    // With 100 samples and passes of 16, 32 and 52, first takes the values 0, 16 and 48, and 48 +
    // 52 = 100 marks the last. The end is tested by equality, so a pass must never exceed what
    // remains.
    for (int32_t first = 0;; first += push.pass_samples) {
        if (first > 0) poll_interrupt_between_passes();
        push.first_sample = first;
        push.pass_samples = static_cast<int32_t>(sizer.next_pass(num_samples - first));
        const bool last = first + push.pass_samples == num_samples;
        context_->immediate_submit([&](VkCommandBuffer cmd) {
            // A later pass continues from the stream and counts that the pass before wrote, so
            // those writes must be visible before its reads.
            if (first > 0) record_compute_to_compute_barrier(cmd);
            record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
            // Earlier passes hold partial counts that the host has no use for, so the copies are
            // recorded once.
            if (last) {
                record_copies_to_host(
                    cmd, {{&labels, &labels_readback, label_bytes}, {&fractions, &fractions_readback, fraction_bytes}});
            }
        });
        if (last) break;
    }

    // The device stores a label as a 32-bit word and the result as one byte, so the words land in
    // a scratch vector and the low byte of each is kept.
    std::vector<uint32_t> words(pixels);
    labels_readback.download(words.data(), label_bytes, 0);
    result.labels.resize(pixels);
    for (uint64_t i = 0; i < pixels; ++i) result.labels[i] = static_cast<uint8_t>(words[i] & 0xFFu);
    result.fractions.resize(pixels * kFourComponentClasses);
    // The vec4 rows are copied straight into the float array. This relies on kFourComponentClasses
    // floats per pixel filling exactly the 16 bytes of a vec4.
    fractions_readback.download(result.fractions.data(), fraction_bytes, 0);
    return result;
}

}  // namespace orvik::vulkan
