// SceneManager: the scene object of _trace_nv.
//
// It is the backend-neutral SceneDescription plus its device side: device
// copies of the mesh arrays with one GAS per mesh, one IAS over the
// instances (built to allow updates, so a transform edit costs one refit),
// the device emitter, the instance and mesh tables the process programs
// read, and the per-primitive arrays. Nothing reaches the device before
// build(). Every device address is a raw allocation owned by the scene (0:
// none); every release forgets its address. The scene never owns the
// context: the Python binding keeps the context alive while the scene lives.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "backends/optix/scene/mesh_sbt_data.h"
#include "core/scene/scene_description.h"

namespace orvik::optix {

class OptiXContext;

// The device copy of one mesh and its GAS (index = mesh id).
struct MeshGpuBuffers {
    CUdeviceptr vertices = 0;   // float3
    CUdeviceptr normals = 0;    // float3; 0 when the mesh has none
    CUdeviceptr texcoords = 0;  // float2; 0 when the mesh has none
    CUdeviceptr indices = 0;    // three u32 per triangle
    uint32_t vertex_count = 0;
    uint32_t triangle_count = 0;
    int32_t material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    CUdeviceptr gas_buffer = 0;
};

// The device instance and mesh tables of the process programs.
struct InstanceTables {
    CUdeviceptr instance_mesh_ids = 0;    // i32 per instance
    CUdeviceptr instance_transforms = 0;  // 12 f32 per instance
    CUdeviceptr mesh_vertices = 0;        // u64 address per mesh
    CUdeviceptr mesh_texcoords = 0;       // u64 address per mesh
    CUdeviceptr mesh_indices = 0;         // u64 address per mesh
    CUdeviceptr mesh_triangle_counts = 0;  // i32 per mesh
    CUdeviceptr mesh_material_ids = 0;    // i32 per mesh
    int32_t instance_count = 0;
    int32_t max_mesh_triangles = 0;
};

class SceneManager : public SceneDescription {
public:
    explicit SceneManager(OptiXContext& context);
    // Releases the device memory, then the host members.
    ~SceneManager() override;

    OptiXContext& context() const { return *context_; }

    // --- Build (scene_build.cpp) ---
    // Uploads every mesh and builds its GAS, adds one identity instance per
    // mesh to a scene without instances (only once the build succeeded),
    // builds the IAS, uploads the emitter, the primitive data and the
    // instance tables, then computes the bounds and advances the revision.
    // Throws std::runtime_error "Scene is empty, nothing to build", or a
    // device failure; a failed build leaves the scene unbuilt and the next
    // build starts over.
    void build();
    // Refreshes the emitter, the primitive data and the instance tables on
    // the kept GAS and IAS; revision and bounds stay. Throws
    // std::runtime_error "No GPU meshes to reuse. Call build() first." before
    // the first build and "build_reuse_gas: geometry changed since the last
    // build(). Call build() first." when meshes or instances were added
    // since, changing nothing.
    void build_reuse_gas();
    void build_reuse_geometry() { build_reuse_gas(); }
    // Updates the IAS in place from the device instance records and waits
    // for it. Throws std::runtime_error "refit_ias: scene not built or update
    // buffer not allocated. Call build() first.".
    void refit_ias();
    // Replaces one instance transform on the host and, when the last build
    // made a device record for that instance, in that record (queued on the
    // context's stream; the IAS takes it at the next refit_ias or build).
    // Throws std::runtime_error "update_instance_transform: id <id> out of
    // range [0, <count>)".
    void update_instance_transform(int32_t id, const Transform3x4& transform);
    // The description's clear_for_reuse, and the device emitter is released;
    // the geometry stays on the device for build_reuse_gas.
    void clear_for_reuse();
    // Frees every device buffer of the scene and leaves it unbuilt.
    void release_device_memory() noexcept;

    // Throws std::invalid_argument "num_bands must be positive" for 0 or less.
    void set_num_bands(int32_t num_bands) {
        if (num_bands <= 0) throw std::invalid_argument("num_bands must be positive");
        SceneDescription::set_num_bands(num_bands);
    }

    // True when per-mesh device records exist (after a build).
    bool has_meshes() const { return !meshes_gpu_.empty(); }
    // 1 while the emitter has a device copy.
    int32_t num_emitters() const { return emitter_device_ != 0 ? 1 : 0; }
    // One record per mesh, in mesh order.
    std::vector<MeshSbtData> mesh_sbt_records() const;
    const std::vector<MeshGpuBuffers>& mesh_buffers() const { return meshes_gpu_; }
    OptixTraversableHandle ias_handle() const { return ias_handle_; }
    // The device instance records and how many the last build made.
    CUdeviceptr instance_records() const { return instance_records_; }
    uint32_t device_instance_count() const { return device_instance_count_; }
    CUdeviceptr emitter_device() const { return emitter_device_; }
    const InstanceTables& instance_tables() const { return instance_tables_; }

    // --- Primitive arrays (primitive_arrays.cpp) ---
    // Asks the next build for offsets, areas and normals; switching it on
    // marks the primitive geometry stale.
    void set_populate_primitive_soa(bool enabled);
    bool is_populate_primitive_soa() const { return populate_primitive_soa_; }
    // The last offset when the offsets exist, else the triangles over the
    // instances; throws std::overflow_error past int32.
    int32_t n_primitives() const;
    // Triangles over the instances, each instance counting its mesh.
    uint32_t total_triangles() const;
    std::vector<int32_t> instance_triangle_counts() const { return geometry().instance_triangle_counts(); }
    std::vector<int32_t> get_instance_primitive_offsets() const { return primitive_offsets_; }
    std::vector<float> get_primitive_areas() const { return primitive_areas_; }
    // Three floats per primitive.
    std::vector<float> get_primitive_normals() const { return primitive_normals_; }
    // One material id per primitive of the offsets (empty without them).
    std::vector<int32_t> get_primitive_mat_ids() const;
    CUdeviceptr primitive_offsets_device() const { return primitive_offsets_device_; }

private:
    void build_accelerator() override;
    void refit_accelerator(std::span<const size_t> changed_instances) override;

    // scene_build.cpp
    void upload_mesh(size_t mesh_id);
    void build_mesh_gas(size_t mesh_id);
    void build_ias();
    void upload_emitter();
    void upload_instance_tables();
    void release_instance_tables() noexcept;
    void release_mesh(MeshGpuBuffers& mesh) noexcept;

    // primitive_arrays.cpp
    // The primitive data of a build: offsets, areas and normals and their
    // device copies and the instance tables when a mode asks for them, else
    // none.
    void refresh_primitive_data();
    void compute_primitive_geometry();
    void upload_primitive_offsets();
    void release_primitive_buffers() noexcept;

    OptiXContext* context_;
    std::vector<MeshGpuBuffers> meshes_gpu_;
    OptixTraversableHandle ias_handle_ = 0;
    CUdeviceptr ias_buffer_ = 0;
    size_t ias_buffer_bytes_ = 0;
    CUdeviceptr instance_records_ = 0;
    uint32_t device_instance_count_ = 0;
    CUdeviceptr ias_update_buffer_ = 0;
    size_t ias_update_bytes_ = 0;
    // True while the GAS, IAS and instance records match the geometry of
    // the last successful build.
    bool device_geometry_current_ = false;
    CUdeviceptr emitter_device_ = 0;

    std::vector<int32_t> primitive_offsets_;
    std::vector<float> primitive_areas_;
    std::vector<float> primitive_normals_;
    CUdeviceptr primitive_offsets_device_ = 0;
    bool populate_primitive_soa_ = false;

    InstanceTables instance_tables_;
};

}  // namespace orvik::optix
