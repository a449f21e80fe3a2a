// The device side of the geometry: mesh copies and their GAS, the IAS over
// the instances, the emitter and the instance and mesh tables.
#include <algorithm>
#include <stdexcept>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"

namespace orvik::optix {

namespace {

// A named constant because build_mesh_gas stores its address in the build input, which needs an
// object that lives through the OptiX calls. One value is enough, as each mesh uses a single SBT
// record.
constexpr unsigned kGeometryFlags = OPTIX_GEOMETRY_FLAG_NONE;
// Shared by build_ias and refit_accelerator because OptiX expects an update to use the flags of
// the original build. Without ALLOW_UPDATE the IAS could not be refitted at all.
constexpr unsigned kIasBuildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;

// Used for both the full build and the refit, so the two describe the instances in the same way.
OptixBuildInput instance_input(CUdeviceptr records, uint32_t count) {
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = records;
    input.instanceArray.numInstances = count;
    return input;
}

}  // namespace

void SceneManager::build() {
    require_unpinned();
    if (geometry().mesh_count() == 0 && num_instances() == 0) {
        throw std::runtime_error("Scene is empty, nothing to build");
    }
    // A scene without instances shows each mesh once. The identity instances
    // are part of the scene only when the build that needs them succeeds: a
    // failed build must not leave the scene with instances nobody added.
    const bool add_identities = num_instances() == 0;
    if (add_identities) {
        const Transform3x4 identity = identity_transform();
        for (size_t mesh = 0; mesh < geometry().mesh_count(); ++mesh) {
            SceneDescription::add_instance_xform(static_cast<int32_t>(mesh), identity.data());
        }
    }
    try {
        SceneDescription::build();
    } catch (...) {
        // Truncating to 0 removes just the identities: add_identities is true only if the list was
        // empty on entry. With three meshes, instances 0, 1 and 2 were added above and all three
        // go.
        if (add_identities) truncate_instances(0);
        throw;
    }
}

void SceneManager::build_accelerator() {
    // The build may run on any Python thread.
    context().make_current();
    // Lowered before the first buffer is replaced and raised again as the last step. If anything
    // in between throws, it stays false and build_reuse_gas refuses to work on the half-replaced
    // geometry.
    device_geometry_current_ = false;
    // Mesh ids never change and meshes are never removed: existing records
    // keep their addresses for upload_mesh to replace.
    meshes_gpu_.resize(geometry().mesh_count());
    // Every GAS must exist before build_ias runs, because the instance records copy the gas_handle
    // of their mesh.
    for (size_t mesh = 0; mesh < meshes_gpu_.size(); ++mesh) {
        upload_mesh(mesh);
        build_mesh_gas(mesh);
    }
    build_ias();
    upload_material_side();
    refresh_primitive_data();
    device_geometry_current_ = true;
}

// Refreshes the material tables and primitive data while keeping the GAS and IAS of the last
// build. An instance added since then, say a fifth where the device holds four, makes the counts
// differ and the call is refused.
void SceneManager::build_reuse_gas() {
    require_unpinned();
    if (meshes_gpu_.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    // Launches would trace the old IAS and read tables of the old instances.
    if (!device_geometry_current_ || meshes_gpu_.size() != geometry().mesh_count() ||
        device_instance_count_ != geometry().instance_count()) {
        throw std::runtime_error("build_reuse_gas: geometry changed since the last build(). Call build() first.");
    }
    // The material tables are compiled first; the scene is built only once
    // their device copies and the primitive data are in place.
    SceneDescription::build_reuse_geometry();
    try {
        upload_material_side();
        refresh_primitive_data();
    } catch (...) {
        mark_unbuilt();
        throw;
    }
}

void SceneManager::refit_ias() {
    require_unpinned();
    // An address of 0 means the buffer is not allocated. The refit reads the instance records and
    // uses the update buffer as scratch space, so it needs both.
    if (!is_built() || instance_records_ == 0 || ias_update_buffer_ == 0) {
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    }
    SceneDescription::refit_ias();
}

// The list of changed instances is ignored: an OptiX update reads the whole record array and
// refits the IAS in one go.
void SceneManager::refit_accelerator(std::span<const size_t> /*changed_instances*/) {
    context().make_current();
    // update_instance_transform already wrote the device records.
    const OptixBuildInput input = instance_input(instance_records_, device_instance_count_);
    OptixAccelBuildOptions options{};
    options.buildFlags = kIasBuildFlags;
    options.operation = OPTIX_BUILD_OPERATION_UPDATE;
    // Updates in place: ias_buffer_ and ias_handle_ from build_ias are both the structure being
    // refitted and the result. The scratch space was sized from tempUpdateSizeInBytes at build
    // time, so nothing is allocated here.
    optix_check(
        optix_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1, ias_update_buffer_,
                                      ias_update_bytes_, ias_buffer_, ias_buffer_bytes_, &ias_handle_, nullptr, 0),
        "ias refit");
    // optixAccelBuild only queues work on the stream. Waiting here means the refit is finished on
    // return and its device errors surface under this label.
    cuda_check(cudaStreamSynchronize(context_->stream()), "ias refit");
}

void SceneManager::upload_mesh(size_t mesh_id) {
    MeshGpuBuffers& record = meshes_gpu_[mesh_id];
    release_device(record.vertices);
    release_device(record.normals);
    release_device(record.texcoords);
    release_device(record.indices);
    const SceneMesh& mesh = geometry().meshes()[mesh_id];
    record.vertex_count = static_cast<uint32_t>(mesh.vertices.size());
    // Counts index triples, not single indices: a box of 12 triangles has 36 indices and gives 12
    // here.
    record.triangle_count = static_cast<uint32_t>(mesh.indices.size());
    record.material_id = mesh.material_id;
    upload_device(record.vertices, mesh.vertices.data(), mesh.vertices.size() * sizeof(Float3), "mesh verts");
    upload_device(record.indices, mesh.indices.data(), mesh.indices.size() * sizeof(Int3), "mesh idx");
    // Without normals on the device the hits shade with the geometric
    // normal, which face normals would only repeat.
    if (!mesh.normals.empty() && !geometry().mesh_face_normals(mesh_id)) {
        upload_device(record.normals, mesh.normals.data(), mesh.normals.size() * sizeof(Float3), "mesh norms");
    }
    if (!mesh.texcoords.empty()) {
        upload_device(record.texcoords, mesh.texcoords.data(), mesh.texcoords.size() * sizeof(Float2),
                      "mesh texcoords");
    }
}

// Needs the addresses and counts that upload_mesh has just put in the record, so it must run after
// it for the same mesh.
void SceneManager::build_mesh_gas(size_t mesh_id) {
    MeshGpuBuffers& record = meshes_gpu_[mesh_id];
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray& triangles = input.triangleArray;
    // OptiX expects an array of vertex buffer addresses, one per motion step. Without motion that
    // is one address, so a pointer to the record's field serves as the array.
    triangles.vertexBuffers = &record.vertices;
    triangles.numVertices = record.vertex_count;
    triangles.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    triangles.vertexStrideInBytes = sizeof(Float3);
    triangles.indexBuffer = record.indices;
    triangles.numIndexTriplets = record.triangle_count;
    triangles.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    triangles.indexStrideInBytes = sizeof(Int3);
    triangles.flags = &kGeometryFlags;
    triangles.numSbtRecords = 1;
    OptixAccelBuildOptions options{};
    options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes{};
    optix_check(optix_table().optixAccelComputeMemoryUsage(context_->context(), &options, &input, 1, &sizes),
                "gas mem");
    const ScopedDeviceBuffer temp(sizes.tempSizeInBytes, "gas temp");
    release_device(record.gas_buffer);
    // The handle refers to the buffer just released. Clearing it means a failed allocation does
    // not leave the record with a handle into freed memory.
    record.gas_handle = 0;
    allocate_device(record.gas_buffer, sizes.outputSizeInBytes, "gas out");
    optix_check(optix_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1,
                                              temp.address(), sizes.tempSizeInBytes, record.gas_buffer,
                                              sizes.outputSizeInBytes, &record.gas_handle, nullptr, 0),
                "gas build");
}

void SceneManager::build_ias() {
    const auto& instances = geometry().instances();
    const auto n = static_cast<uint32_t>(instances.size());
    // The zeros matter for the fields not set below: flags stays 0, which OptiX reads as no
    // special instance behaviour.
    std::vector<OptixInstance> records(n);  // all bytes zero
    // Record i stands for instance i of the scene, and update_instance_transform relies on that
    // position. The SBT offset follows the mesh, not the instance: every instance of mesh 3 gets
    // offset 6 and shares hit records 6 and 7.
    for (uint32_t i = 0; i < n; ++i) {
        const SceneInstance& instance = instances[i];
        std::copy(instance.transform.begin(), instance.transform.end(), records[i].transform);
        records[i].instanceId = i;
        // Two hit-group records per mesh.
        records[i].sbtOffset = 2 * static_cast<uint32_t>(instance.mesh_id);
        // All eight mask bits are set, so any ray with a nonzero visibility mask can hit the
        // instance.
        records[i].visibilityMask = 255;
        records[i].traversableHandle = meshes_gpu_[static_cast<size_t>(instance.mesh_id)].gas_handle;
    }
    release_device(instance_records_);
    // Zero until the upload succeeds. If it throws, update_instance_transform then finds no record
    // within the count and writes nothing to the device.
    device_instance_count_ = 0;
    upload_device(instance_records_, records.data(), records.size() * sizeof(OptixInstance), "ias inst");
    device_instance_count_ = n;

    const OptixBuildInput input = instance_input(instance_records_, n);
    OptixAccelBuildOptions options{};
    options.buildFlags = kIasBuildFlags;
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes{};
    optix_check(optix_table().optixAccelComputeMemoryUsage(context_->context(), &options, &input, 1, &sizes),
                "ias mem");
    const ScopedDeviceBuffer temp(sizes.tempSizeInBytes, "ias temp");
    release_device(ias_buffer_);
    // Size and handle are cleared along with the buffer and set again only after the new one
    // exists, so a failed allocation leaves neither describing freed memory.
    ias_buffer_bytes_ = 0;
    ias_handle_ = 0;
    allocate_device(ias_buffer_, sizes.outputSizeInBytes, "ias out");
    ias_buffer_bytes_ = sizes.outputSizeInBytes;
    release_device(ias_update_buffer_);
    ias_update_bytes_ = 0;
    // Allocated during the build and kept, so that later refits have their scratch space ready.
    allocate_device(ias_update_buffer_, sizes.tempUpdateSizeInBytes, "ias update buf");
    ias_update_bytes_ = sizes.tempUpdateSizeInBytes;
    optix_check(
        optix_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1, temp.address(),
                                      sizes.tempSizeInBytes, ias_buffer_, ias_buffer_bytes_, &ias_handle_, nullptr, 0),
        "ias build");
}

void SceneManager::upload_emitter() {
    release_device(emitter_device_);
    upload_device(emitter_device_, &emitter(), sizeof(SceneEmitter), "emit");
}

void SceneManager::upload_instance_tables() {
    // Releasing first also resets the counts, so the early return below leaves empty tables rather
    // than those of an older scene.
    release_instance_tables();
    const auto& instances = geometry().instances();
    if (instances.empty() || meshes_gpu_.empty()) return;
    std::vector<int32_t> mesh_ids;
    std::vector<float> transforms;
    mesh_ids.reserve(instances.size());
    // Each instance takes 12 consecutive floats, so instance 5 occupies floats 60 to 71.
    transforms.reserve(12 * instances.size());
    for (const SceneInstance& instance : instances) {
        mesh_ids.push_back(instance.mesh_id);
        transforms.insert(transforms.end(), instance.transform.begin(), instance.transform.end());
    }
    // These tables are indexed by mesh id, and an instance reaches its row through
    // instance_mesh_ids. They store the device addresses of the mesh buffers, so they must be
    // built after upload_mesh and again whenever it replaces a buffer.
    std::vector<uint64_t> vertices, texcoords, indices;
    std::vector<int32_t> triangle_counts, material_ids;
    int32_t max_triangles = 0;
    for (const MeshGpuBuffers& mesh : meshes_gpu_) {
        vertices.push_back(mesh.vertices);
        texcoords.push_back(mesh.texcoords);
        indices.push_back(mesh.indices);
        triangle_counts.push_back(static_cast<int32_t>(mesh.triangle_count));
        material_ids.push_back(mesh.material_id);
        // Keeps the largest count of any mesh, so meshes of 12 and 200 triangles give 200.
        max_triangles = std::max(max_triangles, static_cast<int32_t>(mesh.triangle_count));
    }
    InstanceTables& t = instance_tables_;
    upload_device(t.instance_mesh_ids, mesh_ids.data(), mesh_ids.size() * sizeof(int32_t), "instance mesh ids alloc",
                  "instance mesh ids upload");
    upload_device(t.instance_transforms, transforms.data(), transforms.size() * sizeof(float),
                  "instance transforms alloc", "instance transforms upload");
    upload_device(t.mesh_vertices, vertices.data(), vertices.size() * sizeof(uint64_t), "mesh vertex ptrs alloc",
                  "mesh vertex ptrs upload");
    upload_device(t.mesh_texcoords, texcoords.data(), texcoords.size() * sizeof(uint64_t), "mesh texcoord ptrs alloc",
                  "mesh texcoord ptrs upload");
    upload_device(t.mesh_indices, indices.data(), indices.size() * sizeof(uint64_t), "mesh index ptrs alloc",
                  "mesh index ptrs upload");
    upload_device(t.mesh_triangle_counts, triangle_counts.data(), triangle_counts.size() * sizeof(int32_t),
                  "mesh tri counts alloc", "mesh tri counts upload");
    upload_device(t.mesh_material_ids, material_ids.data(), material_ids.size() * sizeof(int32_t),
                  "mesh material ids alloc", "mesh material ids upload");
    // Set only after all seven uploads. If one throws, the counts keep the 0 that
    // release_instance_tables gave them.
    t.instance_count = static_cast<int32_t>(instances.size());
    t.max_mesh_triangles = max_triangles;
}

void SceneManager::release_instance_tables() noexcept {
    InstanceTables& t = instance_tables_;
    for (CUdeviceptr* address : {&t.instance_mesh_ids, &t.instance_transforms, &t.mesh_vertices, &t.mesh_texcoords,
                                 &t.mesh_indices, &t.mesh_triangle_counts, &t.mesh_material_ids}) {
        release_device(*address);
    }
    t.instance_count = 0;
    t.max_mesh_triangles = 0;
}

}  // namespace orvik::optix
