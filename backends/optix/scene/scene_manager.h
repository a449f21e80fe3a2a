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

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/turbid/field_buffers.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "backends/optix/scene/mesh_sbt_data.h"
#include "core/scene/scene_description.h"
#include "physiology/joint_result.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/domain_registry.h"
#include "turbid/domain_residency.h"
#include "turbid/field_lookup.h"
#include "turbid/field_registry.h"
#include "turbid/state_field_catalog.h"
#include "turbid/field_residency.h"
#include "turbid/state_reduction.h"
#include "turbid/state_residency.h"
#include "turbid/state_store.h"

namespace orvik::optix {

class OptiXContext;
struct JointStagedThermalPublication;
struct JointThermoPhysiologyResult;
struct StagedProcessFieldUpload;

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

// Device copies of the material side, replaced whole by upload_materials.
struct MaterialDeviceTables {
    DeviceCopy materials;          // SceneMaterial
    DeviceCopy property_fields;    // PropertyField: material rows, then process rows
    DeviceCopy surface_closures;   // SurfaceClosure
    DeviceCopy thermal_closures;   // ThermalClosure
    DeviceCopy texture_resources;  // TextureResource
    DeviceCopy texel_values;       // f32
    DeviceCopy texture_wavelengths;  // f32
    DeviceCopy texture_validity;   // bytes
    DeviceCopy state_resources;    // StateFieldResource
    DeviceCopy state_values;       // f32
};

// Device copies of the thermal and SIF inputs, written by their setters.
struct ProcessDeviceInputs {
    DeviceCopy thermal_wavelengths;     // f32
    DeviceCopy primitive_temperatures;  // f32 per primitive
    DeviceCopy primitive_emissivities;  // f32 per primitive
    // Sunlit temperature, shaded temperature, sunlit fraction, emissivity.
    DeviceCopy instance_turbid_thermal[4];
    DeviceCopy primitive_sif_spectra;  // normal face, then reverse face
    DeviceCopy instance_sif_spectra;
    // Spatial, orientation, joint, direct joint, bounds min, bounds max, grid dimensions.
    DeviceCopy instance_sif_sources[7];
};

// The merged observation table of several resident passive fields, and the
// hash of the fields and revisions it was made from (0: none).
struct PassiveObservationTable {
    TurbidFieldDeviceView view;
    uint64_t hash = 0;
};

class SceneManager : public SceneDescription {
public:
    // The primitive-input bindings call this class's own setters, which keep
    // the device copies with the host inputs.
    using DevicePrimitiveInputs = ProcessDeviceInputs;

    explicit SceneManager(OptiXContext& context);
    // Releases the device memory, then the host members.
    ~SceneManager() override;

    OptiXContext& context() const { return *context_; }
    // Makes the context's device the calling thread's current one: every
    // bound method calls it first (core/bindings/scene_caller.h).
    void make_device_current() const;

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

    // --- Material side and spectral parameters (scene_uploads.cpp) ---
    // Replaces the spectral parameters on the host and the device.
    void upload_spectral_params(std::vector<float> values);
    // Overwrites values offset .. offset + n - 1 on the host and the device.
    // Throws std::runtime_error "Spectral params not uploaded yet" without a
    // device copy, and std::out_of_range naming offset, count and table
    // size for a range outside the uploaded values (nothing written).
    void update_spectral_params(int64_t offset, std::span<const float> values);
    // Replace the emitter, or its direction; on a built scene the device
    // copy follows at once, as the launches read that copy.
    void set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset);
    void update_emitter_direction(const Float3& direction);
    // Uploads the compiled material, closure, texture and StateField tables;
    // nothing happens without materials.
    void upload_materials();
    void upload_state_resources();
    // Rewrites the process StateField rows after the material rows and
    // uploads the field table and the StateField tables again.
    void upload_process_field_descriptors();
    void upload_optical_turbid_media();
    void clear_optical_turbid_media() noexcept;
    const MaterialDeviceTables& material_device_tables() const { return material_device_; }
    const DeviceCopy& spectral_device() const { return spectral_device_; }

    // --- Thermal and SIF inputs with their device copies (process_inputs.cpp) ---
    // Each checks with its own message first, then stores through
    // primitive_inputs() (which may refuse more), then writes the device
    // copy; a refused call changes nothing. The field descriptors follow on
    // a built scene.
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    void set_sif_only_mode(bool enabled) { primitive_inputs().set_sif_only_mode(enabled); }
    void set_primitive_temperatures(std::vector<float> temperatures);
    void clear_primitive_temperatures();
    void set_primitive_emissivities(std::vector<float> emissivities);
    void clear_primitive_emissivities();
    // Puts the temperatures, emissivities and temperature StateField of a
    // snapshot back on the host, the device copies after them (a copy that
    // cannot be rewritten is dropped rather than left stale), and republishes
    // the field descriptors. Never throws: it runs while a failure unwinds.
    void restore_thermal_inputs(ScenePrimitiveInputs::ThermalSnapshot before) noexcept;
    void set_instance_turbid_thermal_state(InstanceTurbidThermalState state);
    void clear_instance_turbid_thermal_state();
    void set_primitive_sif_spectra_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                         int32_t n_sif_bands);
    void set_primitive_sif_spectra(std::vector<float> spectra, int32_t n_sif_bands);
    void set_primitive_fluorescence_state_sided(std::vector<float> normal_face, std::vector<float> reverse_face,
                                                int32_t n_sif_bands, std::vector<float> apar, int32_t n_apar_bands,
                                                std::vector<float> absorption_partition,
                                                std::vector<float> fluorescence_yield, int32_t matrix_set_id);
    void clear_primitive_sif_spectra();
    void set_instance_sif_spectra(std::vector<float> spectra, int32_t n_sif_bands);
    void clear_instance_sif_spectra();
    // Drops the previous source fields first, so a refused call leaves none.
    void set_instance_sif_source_fields(InstanceSifSourceFields fields, int32_t n_sif_bands);
    void clear_instance_sif_source_fields();
    const ProcessDeviceInputs& process_device_inputs() const { return process_device_; }

    // --- Launch block (launch_block.cpp) ---
    // Fills the whole scene part of the launch block. Throws
    // std::runtime_error for inputs that no longer fit the scene, for the
    // passive observation failures and for device failures.
    void fill_launch_params(SceneLaunchParams& params);
    // True when there is a material and every one is a registered
    // "surface.lambertian" or "surface.diffuse_transmitter" Surface.
    bool all_materials_diffuse() const;
    // The device copies of the scene's TurbidFields, by field id.
    TurbidFieldBufferTable& turbid_field_buffers() { return turbid_field_buffers_; }
    const PassiveObservationTable& passive_observation() const { return passive_observation_; }

    // --- Resident Turbid domains (turbid/turbid_domain_residency.cpp) ---
    // Arms the one-shot failure of the next checkpoint named stage ("" disarms).
    void set_turbid_commit_failure(std::string stage) { turbid_checkpoints_.arm(std::move(stage)); }
    // std::runtime_error "Injected OptiX Turbid commit failure: " + stage when
    // stage is the armed name, which is disarmed first.
    void check_turbid_commit_failure(std::string_view stage) { turbid_checkpoints_.check(stage); }
    // Installs staged with the listed domains' pools on the device: a domain
    // whose entry has its resident revision keeps it, the others get new
    // buffers (generations ascending by id); the states and fields the staged
    // domains leave are kept, the rest dropped. Refuses a stale or repeated
    // id before any buffer; any failure frees what the commit made and
    // changes nothing else (counters aside).
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, std::span<const uint64_t> domain_ids);
    // The entries ascending by id and the domain counters.
    turbid::TurbidDomainResidencyReport turbid_domain_residency() const;
    // The buffers of a committed domain. The registry's stale-handle error;
    // std::runtime_error "Resident OptiX TurbidDomain has no device buffers.
    // No fallback was performed." without both buffers.
    ResidentTurbidDomainView resident_turbid_domain_view(uint64_t domain_id) const;
    const TurbidDomainBufferTable& turbid_domain_buffers() const { return turbid_domain_buffers_; }

    // --- Resident Turbid states (turbid/turbid_state_residency.cpp, turbid/turbid_state_views.cpp) ---
    // Installs staged with every state whose entry lacks its revision in new
    // value and convergence buffers (generations ascending by id), with its
    // StateField catalogue and the fields it leaves; what the new table no
    // longer holds is freed. Any failure frees what the commit made and
    // changes nothing else (counters aside).
    void commit_turbid_states(turbid::TurbidStateStore& staged);
    // Installs a device-made radiation state: its four buffers move into the
    // table when the commit returns (the record is left without them); on a
    // throw the record keeps them. std::invalid_argument "invalid staged
    // OptiX device radiation state" for a state that is not device-made, not
    // of the radiation stage, or short of a buffer or band.
    void commit_turbid_radiation_state(OptixStagedTurbidRadiation& staged);
    // As the radiation commit for a device-made static-physiology or
    // energy-balance state; its id keeps the spectra of the entry it
    // replaces. std::invalid_argument "invalid staged device
    // physiology/energy-balance state".
    void commit_turbid_static_physiology_state(OptixStagedTurbidState& staged);
    // The entries ascending by state id, the state counters and the catalogue.
    turbid::TurbidStateResidencyReport turbid_state_residency() const;
    // The buffers of the token's state in the live store; std::runtime_error
    // "Resident TurbidState has no device buffers. No fallback was
    // performed." without an entry.
    ResidentTurbidStateView resident_turbid_state_view(const turbid::TurbidStateToken& token) const;
    // One group per owner of the state's domain, by the device reduction;
    // counts one device reduction on success. Refuses no field before
    // resolving the token.
    std::vector<turbid::TurbidStateGroup> reduce_resident_turbid_state(
        const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
        const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields);
    // p_sun and the fields' sides at the sample indices, one 4-byte copy
    // each. std::out_of_range for an index past the state's samples,
    // std::invalid_argument for an unknown field code, before any copy.
    turbid::TurbidStateSampleDownload download_turbid_state_samples(
        const turbid::TurbidState& state, std::span<const uint64_t> indices,
        std::span<const turbid::TurbidStateField> fields) const;
    turbid::TurbidStateFieldMoments test_turbid_weighted_reduction(std::span<const float> values,
                                                                   std::span<const float> weights) const;
    void count_turbid_aggregate_download() { ++turbid_state_counters_.aggregate_download_count; }
    void count_turbid_sample_download() { ++turbid_state_counters_.sample_download_count; }
    const TurbidStateBufferTable& turbid_state_buffers() const { return turbid_state_buffers_; }
    const turbid::TurbidStateCounters& turbid_state_counters() const { return turbid_state_counters_; }
    const turbid::TurbidFieldCounters& turbid_field_counters() const { return turbid_field_counters_; }

    // --- Joint thermo-physiology publication (processes/joint_publication.cpp) ---
    // Makes a converged, validated joint result the scene's joint state
    // whole or not at all: everything that can fail (the refusals of
    // next_joint_generation and check_joint_thermal_publication, the staged
    // StateField upload, the staged Turbid state and the checkpoint
    // "joint_before_publish") runs before anything changes; then the Turbid
    // state, the generation, the thermal arrays and the StateField tables go
    // in together. The result is left holding the scene's previous buffers.
    void publish_joint_thermal_state(JointThermoPhysiologyResult& result);
    // The generation a publication of `generation_buffer` would make; stores
    // nothing. std::invalid_argument "OptiX joint thermo-physiology values
    // are missing" for a null buffer; the armed generation fault (cleared)
    // and an exhausted generation are std::overflow_error.
    uint64_t next_joint_generation(CUdeviceptr generation_buffer);
    // std::invalid_argument "staged joint thermal publication is incomplete
    // or stale" unless the staged arrays and their snapshot fit the scene's
    // primitive and instance counts.
    void check_joint_thermal_publication(const JointStagedThermalPublication& staged,
                                         const physiology::JointStagedThermalArrays& snapshot) const;
    // The primitive inputs with the snapshot's arrays (a copy), their
    // PropertyField rows and device copies of the rows and of the StateField
    // resources and values, the scene untouched.
    StagedProcessFieldUpload stage_process_field_upload(const physiology::JointStagedThermalArrays& snapshot) const;
    // The snapshots of a result's staged arrays (std::invalid_argument
    // "staged joint thermal publication cardinality is stale" unless they
    // were made for this scene's counts) and of the scene's live arrays.
    physiology::JointStagedThermalArrays staged_joint_thermal_snapshot(
        const JointStagedThermalPublication& staged) const;
    physiology::JointStagedThermalArrays joint_thermal_snapshot() const;
    // The device addresses of the scene's six thermal arrays (0: none).
    std::array<CUdeviceptr, 6> joint_thermal_addresses() const;
    const physiology::JointThermalPublication& joint_publication() const { return joint_.publication; }
    const physiology::JointResidencyCounters& joint_counters() const { return joint_.counters; }
    uint64_t joint_transport_traces() const { return joint_.transport_traces; }
    // True once a published generation's element values are on the device.
    bool has_joint_values() const { return joint_.generation.get() != 0; }
    CUdeviceptr joint_generation_buffer() const { return joint_.generation.get(); }
    // One-shot faults: the next publication fails; the next run's n-th
    // non-empty staged thermal upload fails (n = 3).
    void fail_next_joint_generation() { joint_.faults.fail_next_generation = 1; }
    void fail_next_joint_thermal_stage_allocation() { joint_.stage_allocation_target = 3; }
    // The armed staged-upload target, cleared (0: none armed).
    uint8_t take_joint_thermal_stage_allocation_target() { return std::exchange(joint_.stage_allocation_target, 0); }
    uint8_t joint_thermal_stage_allocation_target() const { return joint_.stage_allocation_target; }
    void arm_joint_result_fault(uint8_t kind) { joint_.faults.arm_result_fault(kind); }
    uint8_t take_joint_result_fault() { return joint_.faults.take_result_fault(); }
    // --- Resident Turbid fields (turbid/turbid_field_residency.cpp) ---
    // Installs staged with every field whose entry lacks its revision in new
    // buffers: the host tree and bounds uploaded, the bins (and a spectral
    // source) assembled on the device from the resident domain and state,
    // the instance map within the field's hard budget. Any failure frees
    // what the commit made and changes nothing else (counters aside).
    void commit_turbid_fields(turbid::TurbidFieldRegistry& staged);
    // The entries ascending by field id and the field counters.
    turbid::TurbidFieldResidencyReport turbid_field_residency() const;
    // One device lookup per row, each counted once it succeeded.
    std::vector<turbid::TurbidFieldLookupResult> lookup_resident_turbid_field(
        const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
        turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors);
    // The weight x channel-0 mean of every owner's root bins, in double.
    // std::runtime_error naming the field and owner for an owner without a
    // root cell.
    double download_turbid_field_integrated_source(const turbid::TurbidField& field) const;
    // The front and back sources, cells x 32 x bands each.
    std::pair<std::vector<float>, std::vector<float>> download_turbid_field_sources(
        const turbid::TurbidField& field) const;

    // True when per-mesh device records exist (after a build).
    bool has_meshes() const { return !meshes_gpu_.empty(); }
    // 1 while the emitter has a device copy.
    int32_t num_emitters() const { return emitter_device_ != 0 ? 1 : 0; }
    // One record per mesh, in mesh order.
    std::vector<MeshSbtData> mesh_sbt_records() const;
    const std::vector<MeshGpuBuffers>& mesh_buffers() const { return meshes_gpu_; }
    OptixTraversableHandle ias_handle() const { return ias_handle_; }
    // Unique among the scenes of this process: a later scene can reuse a
    // freed scene's address and IAS handle.
    uint64_t serial() const { return serial_; }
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

protected:
    // For the tests that place state entries until the state commits fill them.
    TurbidStateBufferTable& mutable_turbid_state_buffers() { return turbid_state_buffers_; }
    // For the tests that place a joint generation.
    physiology::JointResidencyCounters& mutable_joint_counters() { return joint_.counters; }

private:
    // turbid/turbid_state_residency.cpp: what a state commit installs beside
    // its state table, derived before anything is allocated, and its swap.
    struct TurbidStateCommit {
        std::unique_ptr<turbid::StateFieldCatalog> catalog;
        turbid::TurbidFieldRegistry fields;
        TurbidFieldBufferTable field_buffers;
        TurbidStateBufferTable state_buffers;
        std::uint64_t allocations = 0;  // buffers adopted from a device stage
        std::uint64_t generations = 0;
        std::uint64_t device_reductions = 0;
    };
    TurbidStateCommit stage_turbid_state_commit(const turbid::TurbidStateStore& staged);
    void apply_turbid_state_commit(turbid::TurbidStateStore& staged, TurbidStateCommit& commit) noexcept;
    // A device-made state staged for its commit: fresh under the token's
    // id, the live entry under every other id of staged (std::logic_error
    // lost without one), through its last checkpoint; `adopted` buffers.
    TurbidStateCommit stage_device_turbid_state(const turbid::TurbidStateStore& staged,
                                                const turbid::TurbidStateToken& token, TurbidStateBuffers fresh,
                                                const char* lost, std::uint64_t adopted);
    // Installs a staged device state; the adopted buffers leave their owners
    // here, where nothing can fail any more.
    void apply_device_turbid_state(turbid::TurbidStateStore& staged, TurbidStateCommit& commit,
                                   std::initializer_list<OwnedDeviceBuffer*> adopted) noexcept;
    // The checks and staging of commit_turbid_static_physiology_state
    // (std::invalid_argument "invalid staged device physiology/energy-balance
    // state"); nothing is adopted yet.
    TurbidStateCommit stage_turbid_static_physiology_state(const turbid::TurbidStateStore& store,
                                                           const turbid::TurbidStateToken& token, CUdeviceptr values,
                                                           CUdeviceptr convergence);

    // processes/joint_publication.cpp: the three swaps of a publication;
    // none can fail.
    void adopt_joint_generation(JointThermoPhysiologyResult& result, uint64_t generation) noexcept;
    // The device arrays only: their host copies go in with the staged
    // primitive inputs.
    void swap_joint_thermal_arrays(JointStagedThermalPublication& staged) noexcept;
    void swap_process_field_tables(StagedProcessFieldUpload& staged) noexcept;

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

    // scene_uploads.cpp, process_inputs.cpp
    // Writes the stored emitter over its device copy, when there is one.
    void copy_emitter_to_device();
    void release_material_device() noexcept;
    void release_process_device() noexcept;
    // The material side, the emitter and the media after a compile; the
    // scene is left unbuilt when one fails.
    void upload_material_side();
    // The field descriptors follow a publication or clear on a built scene.
    void republish_process_fields();

    // launch_block.cpp
    void fill_passive_observation(SceneLaunchParams& params);
    void merge_passive_observation(const std::vector<uint64_t>& kept, uint64_t hash);

    OptiXContext* context_;
    const uint64_t serial_;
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

    MaterialDeviceTables material_device_;
    DeviceCopy spectral_device_;
    // The spectral parameter count as last uploaded (kept by clear_for_reuse).
    int32_t spectral_count_ = 0;
    DeviceCopy optical_turbid_media_device_;
    DeviceCopy material_medium_map_device_;
    ProcessDeviceInputs process_device_;
    // The device copies of the Turbid registries and their commit counters;
    // the commits alone change them.
    TurbidFieldBufferTable turbid_field_buffers_;
    TurbidDomainBufferTable turbid_domain_buffers_;
    TurbidStateBufferTable turbid_state_buffers_;
    turbid::TurbidDomainCounters turbid_domain_counters_;
    turbid::TurbidStateCounters turbid_state_counters_;
    turbid::TurbidFieldCounters turbid_field_counters_;
    turbid::TurbidCommitCheckpoints turbid_checkpoints_{"Injected OptiX Turbid commit failure: "};
    PassiveObservationTable passive_observation_;
    // The published joint state: its record, counters, faults and the
    // element values of its generation.
    struct JointState {
        physiology::JointThermalPublication publication;
        physiology::JointResidencyCounters counters;
        uint64_t transport_traces = 0;
        physiology::JointFaultInjection faults;
        uint8_t stage_allocation_target = 0;
        OwnedDeviceBuffer generation;
    } joint_;
};

}  // namespace orvik::optix
