/*
 * Owns the acceleration structures of a scene and traces batches of rays against them on the
 * device. A full build makes one bottom level per mesh and a top level over the instances; a refit
 * replaces only the top level. A trace writes the rays to a mapped buffer, dispatches them in
 * parts, copies the hits back and expands them on the host with the geometry tables. Moving an
 * instance marks the scene unbuilt, so a refit or build must come before the next trace.
 */
#include "backends/vulkan/scene/scene_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/shading/expand_hit.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/shaders/shared/trace_records.h"

namespace orvik::vulkan {

// Host and shader share these records, so the offsets must match exactly. The trace code also
// relies on both being 32 bytes: one capacity and one byte offset serve rays and hits alike.
static_assert(sizeof(TraceRay) == 32 && offsetof(TraceRay, t_min) == 12 && offsetof(TraceRay, direction_x) == 16 &&
              offsetof(TraceRay, t_max) == 28);
static_assert(sizeof(TraceHit) == 32 && offsetof(TraceHit, instance) == 4 && offsetof(TraceHit, primitive) == 8 &&
              offsetof(TraceHit, hit) == 12 && offsetof(TraceHit, u) == 16 && offsetof(TraceHit, v) == 20 &&
              offsetof(TraceHit, front_face) == 24);

namespace {

constexpr uint32_t kTraceWorkgroupSize = 64;
constexpr uint64_t kFirstTraceCapacity = 64;

}  // namespace

VulkanSceneManager::VulkanSceneManager(VulkanContext* context, std::string trace_shader)
    : SceneDescription("Vulkan"), context_(context), trace_shader_(std::move(trace_shader)) {
    if (context_ == nullptr) throw std::runtime_error("Vulkan: a scene needs a VulkanContext");
    set_bounds_rule(BoundsRule::instanced_vertices);
    primitive_inputs().name_source_field_lengths();
}

VulkanSceneManager::~VulkanSceneManager() {
    const VkDevice device = context_->device();
    // Work still running on the device may use what is destroyed below, so the wait comes first.
    // Descriptor sets then go before the families they were made from.
    context_->wait_idle();
    context_->persist_pipeline_cache();
    trace_set_.reset();
    trace_family_.destroy(device);
    four_component_set_.reset();
    four_component_family_.destroy(device);
    microwave_family_.destroy(device);
    release_lidar_pipelines();
    energy_balance_.release(device);
    pipeline_handles_.destroy(device);
    release_acceleration_structures();
}

void VulkanSceneManager::release_acceleration_structures() noexcept {
    // The top level refers to the bottom levels, so it goes first; each mesh then drops its
    // structure before the buffers.
    top_level_.tlas.reset();
    top_level_.instance_records.reset();
    for (MeshAccelerator& mesh : mesh_accelerators_) {
        mesh.blas.reset();
        mesh.indices.reset();
        mesh.vertices.reset();
    }
    mesh_accelerators_.clear();
}

VkAccelerationStructureKHR VulkanSceneManager::top_level() const {
    return top_level_.tlas ? top_level_.tlas->handle : VK_NULL_HANDLE;
}

void VulkanSceneManager::update_instance_transform(int32_t id, const Transform3x4& transform) {
    if (id < 0 || id >= num_instances()) throw std::out_of_range("Vulkan instance id is outside the scene");
    SceneDescription::update_instance_transform(id, transform);
    // The top level keeps the old placement until it is rebuilt.
    mark_unbuilt();
}

void VulkanSceneManager::refresh_primitive_tables() {
    refresh_material_tables();
    // The read-only view: a running simulation pins the scene and refreshes it.
    std::as_const(*this).primitive_inputs().check_input_sizes(static_cast<uint64_t>(n_primitives()),
                                                              static_cast<uint64_t>(num_instances()));
}

void VulkanSceneManager::update_spectral_params(int32_t offset, std::span<const float> values) {
    // Before any range: there is no table to update yet, as the twins say.
    if (materials().spectral_parameters().size() == 0) throw std::runtime_error("Spectral params not uploaded yet");
    try {
        SceneDescription::update_spectral_params(offset, values);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    }
}

// The arguments are rows about to be added, counted on top of the meshes already held; build
// passes zeros to test the scene as it stands. Vertices and normals are separate arrays, so the
// larger count decides, not the sum.
void VulkanSceneManager::check_mesh_rows(uint64_t vertices, uint64_t normals, uint64_t triangles) const {
    uint64_t vertex_rows = std::max(vertices, normals);
    uint64_t triangle_rows = triangles;
    for (const SceneMesh& mesh : geometry().meshes()) {
        vertex_rows += mesh.vertices.size();
        triangle_rows += mesh.indices.size();
    }
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context_->physical_device, &properties);
    const uint64_t range = properties.limits.maxStorageBufferRange;
    // Rows are numbered by 32-bit integers in the programs as well.
    const uint64_t limit = std::min<uint64_t>(range / sizeof(glsl::vec4), std::numeric_limits<int32_t>::max());
    for (const auto& [rows, what] : {std::pair{vertex_rows, "vertices"}, std::pair{triangle_rows, "triangles"}}) {
        if (rows > limit) {
            throw std::overflow_error("Vulkan: the scene's meshes would hold " + std::to_string(rows) + " " + what +
                                      ", above the " + std::to_string(limit) +
                                      " that the device's maxStorageBufferRange of " + std::to_string(range) +
                                      " bytes addresses");
        }
    }
}

void VulkanSceneManager::build() {
    require_unpinned();
    if (!has_meshes()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    check_mesh_rows(0, 0, 0);
    // Meshes without any instance get one identity instance each, in mesh order, so that instance
    // i places mesh i. This must precede the base build, which would otherwise find nothing
    // placed.
    if (num_instances() == 0) {
        const Transform3x4 identity = identity_transform();
        for (size_t mesh = 0; mesh < geometry().mesh_count(); ++mesh) {
            SceneDescription::add_instance_xform(static_cast<int32_t>(mesh), identity.data());
        }
    }
    SceneDescription::build();
}

void VulkanSceneManager::clear_for_reuse() { SceneDescription::clear_for_reuse(); }

void VulkanSceneManager::build_reuse_geometry() {
    if (!top_level_.tlas) {
        throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    }
    // The top level was rebuilt by the last build or refit, whatever was
    // added since: reuse it as it is.
    reuse_accelerator();
}

void VulkanSceneManager::refit_ias() {
    require_unpinned();
    // Every instanced mesh needs its bottom level: a mesh added since the
    // last build has none, and the top level would point at nothing.
    bool ready = has_meshes();
    // mesh_accelerators_ has one entry per mesh of the last build. After a build with 2 meshes, an
    // instance of mesh 2 finds no entry, and the refit is refused before anything changes.
    for (const SceneInstance& instance : geometry().instances()) {
        const auto mesh = static_cast<size_t>(instance.mesh_id);
        ready = ready && mesh < mesh_accelerators_.size() && mesh_accelerators_[mesh].blas != nullptr;
    }
    if (!ready) throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    // Unbuilt while the top level is being replaced, so that a failure
    // leaves no scene that claims a top level it lacks.
    mark_unbuilt();
    commit_refit();
}

void VulkanSceneManager::build_accelerator() {
    // The count is checked while the old structures still stand, so a refusal here loses nothing.
    // They are then released before the new ones are built, so that both need not fit in device
    // memory together.
    check_top_level_instance_count(geometry().instance_count());
    release_acceleration_structures();
    // New parts collect in locals and move into the members only when all of them exist. If a step
    // throws, the members stay empty and top_level returns null.
    std::vector<MeshAccelerator> meshes;
    meshes.reserve(geometry().mesh_count());
    for (const SceneMesh& mesh : geometry().meshes()) meshes.push_back(build_bottom_level(*context_, mesh));
    TopLevel top = build_top_level(*context_, geometry().instances(), meshes);
    if (trace_family_.pipelines.empty()) create_trace_pipeline();
    mesh_accelerators_ = std::move(meshes);
    top_level_ = std::move(top);
}

// Builds the top level anew from all instances, whichever changed, over the existing bottom
// levels. The old one goes first, so a failure leaves a null top level rather than a stale one.
void VulkanSceneManager::refit_accelerator(std::span<const size_t> /*changed_instances*/) {
    top_level_.tlas.reset();
    top_level_.instance_records.reset();
    top_level_ = build_top_level(*context_, geometry().instances(), mesh_accelerators_);
}

void VulkanSceneManager::create_trace_pipeline() {
    try {
        const PipelineLayoutShape shape{3, true, sizeof(uint32_t)};
        create_family_layouts(*context_, trace_family_, "trace", shape);
        trace_family_.pipelines.push_back(create_compute_pipeline(*context_, trace_shader_, shape, "main", "trace"));
        trace_set_ = std::make_unique<CallDescriptorSet>(*context_, trace_family_, 2, true);
    } catch (...) {
        // Made whole on the next build, not half.
        trace_set_.reset();
        trace_family_.destroy(context_->device());
        throw;
    }
}

// Counts triangles per placement, not per mesh: a mesh of 100 triangles with 3 instances gives
// 300. The sum is 64-bit so that the int limit can be tested before the cast.
int32_t VulkanSceneManager::n_primitives() const {
    uint64_t total = 0;
    const auto& meshes = geometry().meshes();
    for (const SceneInstance& instance : geometry().instances()) {
        total += meshes.at(static_cast<size_t>(instance.mesh_id)).indices.size();
    }
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    }
    return static_cast<int32_t>(total);
}

void VulkanSceneManager::reserve_trace_buffers(uint64_t rays) {
    if (trace_capacity_ >= rays) return;
    // Capacity doubles from 64 and does not shrink: a request for 200 rays gives 256, or 8192
    // bytes per buffer. Old contents are not carried over, so this must run before rays are
    // written.
    uint64_t capacity = trace_capacity_ <= kFirstTraceCapacity ? kFirstTraceCapacity : trace_capacity_;
    while (capacity < rays) capacity *= 2;
    const VkDeviceSize bytes = capacity * sizeof(TraceHit);
    // All three buffers are made before a member changes. If one allocation fails, the old buffers
    // and trace_capacity_ still agree.
    auto ray_buffer = std::make_unique<Buffer>(*context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                               kHostCoherentMemory, kDeviceLocalHostCoherentMemory);
    auto hit_buffer = std::make_unique<Buffer>(*context_, bytes,
                                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    auto readback = std::make_unique<Buffer>(*context_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherentMemory,
                                             kHostCoherentMemory | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    trace_ray_buffer_ = std::move(ray_buffer);
    trace_hit_buffer_ = std::move(hit_buffer);
    trace_readback_buffer_ = std::move(readback);
    trace_capacity_ = capacity;
}

// Calls sink once per ray, in ray order, after all parts have run; the index passed is the
// position in rays. An empty batch returns without touching the device or the sink.
template <class Sink>
void VulkanSceneManager::for_each_closest_hit(const std::vector<QueryRay>& rays, const Sink& sink) {
    require_built();
    if (rays.empty()) return;
    if (rays.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::overflow_error("Vulkan ray count " + std::to_string(rays.size()) +
                                  " exceeds native device indexing");
    }
    const auto count = static_cast<uint32_t>(rays.size());
    reserve_trace_buffers(count);

    // Rays go straight into the mapped buffer: a large batch is not copied twice.
    auto* device_rays = static_cast<TraceRay*>(trace_ray_buffer_->mapped);
    for (uint32_t i = 0; i < count; ++i) {
        const QueryRay& r = rays[i];
        device_rays[i] = TraceRay{r.origin[0],    r.origin[1],    r.origin[2],    r.tmin,
                                  r.direction[0], r.direction[1], r.direction[2], r.tmax};
    }

    // A binding spans at most maxStorageBufferRange bytes, so a batch past
    // it runs in parts of whole workgroups, each bound at its own offset.
    const uint32_t part_limit = storage_range_items(*context_, sizeof(TraceHit), kTraceWorkgroupSize);
    const VkPipeline pipeline = trace_family_.pipelines.front();
    const VkPipelineLayout layout = trace_family_.pipeline_layout;
    const VkDescriptorSet set = trace_set_->set;
    // Written on each call because a build or refit may have replaced the handle since the last
    // one.
    trace_set_->write_acceleration_structure(top_level_.tlas->handle);
    for (uint32_t first = 0; first < count;) {
        const uint32_t part = std::min(count - first, part_limit);
        const VkDeviceSize offset = VkDeviceSize{first} * sizeof(TraceHit);
        const VkDeviceSize bytes = VkDeviceSize{part} * sizeof(TraceHit);
        const DispatchGrid grid = dispatch_grid(workgroup_count(part, kTraceWorkgroupSize));
        trace_set_->write_storage_buffers(
            1, {{trace_ray_buffer_.get(), offset, bytes}, {trace_hit_buffer_.get(), offset, bytes}});
        // Relies on the submit returning only once the device is done: the next turn rewrites the
        // same descriptor set, and the host reads the hits after the loop with no other wait.
        context_->immediate_submit([&](VkCommandBuffer cmd) {
            record_dispatch(cmd, pipeline, layout, set, &part, sizeof(part), grid);
            // Source and destination share the offset, so hit i lands at index i of the readback
            // whichever part it ran in.
            record_copies_to_host(cmd, {{trace_hit_buffer_.get(), trace_readback_buffer_.get(), bytes, offset}});
        });
        first += part;
    }

    const GeometryTables& g = geometry_tables();
    const HitTables tables{g.meshes.data(), static_cast<int32_t>(g.meshes.size()), g.instances.data(),
                           static_cast<int32_t>(g.instances.size())};
    const auto* device_hits = static_cast<const TraceHit*>(trace_readback_buffer_->mapped);
    for (uint32_t i = 0; i < count; ++i) {
        const TraceHit& h = device_hits[i];
        if (h.hit == 0) {
            sink(i, closest_miss(rays[i].tmax));
            continue;
        }
        PreliminaryHit preliminary;
        preliminary.t = h.t;
        preliminary.primitive = h.primitive;
        preliminary.instance = h.instance;
        preliminary.u = h.u;
        preliminary.v = h.v;
        // The ids come from the device and are tested before they index host tables; a hit outside
        // the ranges keeps the default ng.
        if (h.instance >= 0 && h.instance < tables.instance_count) {
            const InstanceRecord& instance = tables.instances[h.instance];
            const MeshTable& mesh = tables.meshes[instance.mesh_id];
            if (h.primitive >= 0 && h.primitive < mesh.triangle_count) {
                const int32_t* tri = mesh.indices + 3 * h.primitive;
                // The normal stays in the mesh's own space and unnormalised: corners (0,0,0),
                // (2,0,0) and (0,1,0) give (0,0,2), and swapping the last two turns it round.
                const Vec3f p0 = load_vec3(mesh.vertices + 3 * tri[0]);
                const Vec3f e1 = load_vec3(mesh.vertices + 3 * tri[1]) - p0;
                const Vec3f e2 = load_vec3(mesh.vertices + 3 * tri[2]) - p0;
                store_vec3(cross(e1, e2), preliminary.ng);
            }
        }
        const QueryRay& ray = rays[i];
        ClosestHit hit = expand_hit(tables, preliminary, load_vec3(ray.origin), load_vec3(ray.direction), 0.0f);
        // The facing comes from the device's flag and replaces whatever expand_hit set.
        hit.back_face = h.front_face == 0 ? 1 : 0;
        sink(i, hit);
    }
}

std::vector<ClosestHit> VulkanSceneManager::trace_closest(const std::vector<QueryRay>& rays) {
    require_built();
    std::vector<ClosestHit> hits(rays.size());
    for_each_closest_hit(rays, [&hits](size_t i, const ClosestHit& hit) { hits[i] = hit; });
    return hits;
}

void VulkanSceneManager::trace_closest(const std::vector<QueryRay>& rays, const ClosestHitColumns& out) {
    for_each_closest_hit(rays, [&out](size_t i, const ClosestHit& hit) { out.store(i, hit); });
}

float VulkanSceneManager::lidar_material_reflectance(int32_t material_id, int32_t band, bool back_face) const {
    const std::vector<SceneMaterial>& list = materials().table().materials();
    // An unknown material reflects nothing, and this is settled before the band is looked at: a
    // bad band then gives 0 as well, not an exception.
    if (material_id < 0 || static_cast<size_t>(material_id) >= list.size()) return 0.0f;
    const int32_t bands = num_bands();
    if (band < 0 || band >= bands) throw std::out_of_range("Vulkan LiDAR band is invalid");
    const int32_t quantity = back_face ? 2 : 1;
    for (const TextureBinding& binding : materials().textures().bindings()) {
        if (binding.material_id == material_id && binding.quantity == quantity) {
            throw std::runtime_error(
                "Vulkan trace_rays reflectance requires an interaction-aware spatial Field; no representative "
                "fallback was performed. Use the native LiDAR workflow.");
        }
    }
    const SceneMaterial& material = list[static_cast<size_t>(material_id)];
    // A diffuse transmitter has a second run of bands for its back face. With 4 bands, offset 10
    // and band 2, the front reads value 12 and the back 16; other types read 12 for both. The
    // 64-bit sum cannot overflow before the range test.
    int64_t index = int64_t{band} + material.spectral_offset;
    if (material.type == kMaterialDiffuseTransmitter && back_face) index += bands;
    const std::vector<float>& values = materials().spectral_parameters().values();
    if (index < 0 || static_cast<uint64_t>(index) >= values.size()) {
        throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
    }
    return values[static_cast<size_t>(index)];
}

// Uses slots first to first + 2. Layouts are made once and later reused without comparing shapes,
// so calls with the same first must pass the same shape.
PipelineFamily VulkanSceneManager::ensure_slot_family(size_t first, const char* label, uint32_t binding_count,
                                                      bool ray_query, uint32_t push_bytes, const char* program_file) {
    const PipelineLayoutShape shape{binding_count, ray_query, push_bytes};
    if (pipeline_handles_.empty(first)) {
        PipelineFamily family;
        // A failure while the layouts are made destroys what exists and stores nothing, so the
        // slots stay empty for another try.
        try {
            create_family_layouts(*context_, family, label, shape);
        } catch (...) {
            family.destroy(context_->device());
            throw;
        }
        pipeline_handles_.set(first, family.set_layout);
        pipeline_handles_.set(first + 1, family.pipeline_layout);
    }
    // Tested apart from the layouts: after forget_pipeline only this slot is empty, and only the
    // pipeline is made again.
    if (pipeline_handles_.empty(first + 2)) {
        pipeline_handles_.set(first + 2, create_compute_pipeline(*context_, program_path(trace_shader_, program_file),
                                                                 shape, "main", label));
    }
    // The result copies handles that the table and the context own, so the caller must not destroy
    // them.
    PipelineFamily family;
    family.set_layout = pipeline_handles_.set_layout(first);
    family.pipeline_layout = pipeline_handles_.pipeline_layout(first + 1);
    family.pipelines.push_back(pipeline_handles_.pipeline(first + 2));
    return family;
}

}  // namespace orvik::vulkan
