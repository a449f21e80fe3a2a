/*
 * Manages the lifetime of the scene's device memory, from construction on an OptiX context to
 * release in the destructor. Between those points it writes changed instance transforms straight
 * into the device records and can drop material, emitter and spectral data while keeping the
 * geometry buffers. Host state is changed through SceneDescription first, and the device side
 * follows. Transform writes share the context's stream with the IAS refit, so a refit issued later
 * sees them.
 */
#include "backends/optix/scene/scene_manager.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/device_buffers.h"
#include "core/runtime/blocking_wait.h"

namespace orvik::optix {

namespace {

uint64_t next_scene_serial() {
    // Shared by all scenes and atomic, so scenes created on different threads get different
    // numbers. The first is 1, which means 0 is not handed out unless the counter wraps.
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

}  // namespace

SceneManager::SceneManager(OptiXContext& context)
    : SceneDescription("OptiX"), context_(&context), serial_(next_scene_serial()) {
    set_primitive_arrays_stale(true);
    primitive_inputs().name_setter_in_messages();
}

void SceneManager::make_device_current() const { context_->make_current(); }

SceneManager::~SceneManager() {
    // As the context's: without the interpreter lock, on the context's device.
    const BlockingWait wait;
    // CUDA keeps the current device per thread, and the destructor may run on a thread that last
    // used another one.
    cudaSetDevice(context_->device_id());
    release_device_memory();
}

void SceneManager::update_instance_transform(int32_t id, const Transform3x4& transform) {
    if (id < 0 || id >= num_instances()) {
        throw std::runtime_error("update_instance_transform: id " + std::to_string(id) + " out of range [0, " +
                                 std::to_string(num_instances()) + ")");
    }
    SceneDescription::update_instance_transform(id, transform);
    // The device array holds the instances of the last build: an instance
    // added since has no record, and writing one would run past the array.
    if (instance_records_ != 0 && static_cast<uint32_t>(id) < device_instance_count_) {
        // The transform is the first member of OptixInstance, so 48 bytes written at the start of
        // a record replace it and leave the id, SBT offset and handle alone. Records are 80 bytes,
        // so id 3 starts at byte 240. The IAS itself still has the old bounds until it is refitted
        // or rebuilt.
        void* record =
            reinterpret_cast<void*>(instance_records_ + static_cast<CUdeviceptr>(id) * sizeof(OptixInstance));
        cuda_check(
            cudaMemcpyAsync(record, transform.data(), sizeof(float) * 12, cudaMemcpyHostToDevice, context_->stream()),
            "update inst xform");
    }
}

// Releases the tables listed here but not the mesh buffers, GAS, IAS or instance records, which
// release_device_memory frees.
void SceneManager::clear_for_reuse() {
    SceneDescription::clear_for_reuse();
    MaterialDeviceTables& d = material_device_;
    const std::pair<DeviceCopy*, const char*> released[] = {
        {&d.materials, "free reused materials"},
        {&d.property_fields, "free reused field descriptors"},
        {&d.surface_closures, "free reused optical properties"},
        {&d.thermal_closures, "free reused thermal properties"},
        {&d.texture_resources, "free reused texture resources"},
        {&d.texel_values, "free reused texture values"},
        {&d.texture_wavelengths, "free reused texture wavelengths"},
        {&d.texture_validity, "free reused texture validity"},
        {&d.state_resources, "free reused state resources"},
        {&d.state_values, "free reused state values"},
    };
    for (const auto& [copy, tag] : released) {
        // Zeroed ahead of the checked release, so that an error there does not leave a count
        // describing the table.
        copy->count = 0;
        release_device_checked(copy->address, tag);
    }
    release_device_checked(emitter_device_, "free reused emitter");
    // The count of the last upload stays for the launch block.
    spectral_device_.count = 0;
    release_device_checked(spectral_device_.address, "free reused spectra");
    process_device_.thermal_wavelengths.count = 0;
    release_device_checked(process_device_.thermal_wavelengths.address, "free reused thermal wavelengths");
    clear_optical_turbid_media();
    // The published element values belong to the geometry that goes.
    joint_.generation = OwnedDeviceBuffer();
}

void SceneManager::release_mesh(MeshGpuBuffers& mesh) noexcept {
    release_device(mesh.vertices);
    release_device(mesh.normals);
    release_device(mesh.texcoords);
    release_device(mesh.indices);
    release_device(mesh.gas_buffer);
    // The handle refers to gas_buffer and is meaningless once that is freed.
    mesh.gas_handle = 0;
}

void SceneManager::release_device_memory() noexcept {
    for (MeshGpuBuffers& mesh : meshes_gpu_) release_mesh(mesh);
    // An empty list also makes build_reuse_gas refuse until a full build has run.
    meshes_gpu_.clear();
    release_device(ias_buffer_);
    ias_buffer_bytes_ = 0;
    ias_handle_ = 0;
    release_device(instance_records_);
    device_instance_count_ = 0;
    release_device(ias_update_buffer_);
    ias_update_bytes_ = 0;
    device_geometry_current_ = false;
    release_material_device();
    release_device(emitter_device_);
    // The Turbid tables too: this runs from the destructor alone, since
    // the registries they copy stay with the scene.
    for (auto& [id, entry] : turbid_field_buffers_) release_turbid_buffers(entry);
    turbid_field_buffers_.clear();
    for (auto& [id, entry] : turbid_state_buffers_) release_turbid_buffers(entry);
    turbid_state_buffers_.clear();
    for (auto& [id, entry] : turbid_domain_buffers_) release_turbid_buffers(entry);
    turbid_domain_buffers_.clear();
    release_field_view(passive_observation_.view);
    passive_observation_.hash = 0;
    clear_optical_turbid_media();
    release_primitive_buffers();
    release_process_device();
    release_instance_tables();
    joint_.generation = OwnedDeviceBuffer();
    mark_unbuilt();
}

// Returns one entry per mesh in mesh id order, although build_ias spaces its offsets for two hit
// records per mesh. The entries hold raw device addresses, so they go stale as soon as upload_mesh
// or release_mesh runs for that mesh.
std::vector<MeshSbtData> SceneManager::mesh_sbt_records() const {
    std::vector<MeshSbtData> records;
    records.reserve(meshes_gpu_.size());
    for (const MeshGpuBuffers& mesh : meshes_gpu_) {
        records.push_back({mesh.vertices, mesh.normals, mesh.texcoords, mesh.indices, mesh.material_id, 0});
    }
    return records;
}

}  // namespace orvik::optix
