// VulkanSceneManager: the scene object of _trace_vk.
//
// It is the backend-neutral SceneDescription plus a Vulkan accelerator: one
// bottom-level acceleration structure per mesh, a top level over the
// instances, the closest-hit query's pipeline and buffers, and the cached
// buffer sets and pipeline handles of the modes. It never owns the context:
// the Python binding keeps the context alive while the scene lives.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/vulkan/scene/acceleration_structure.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/transport/energy_balance.h"
#include "backends/vulkan/transport/microwave.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/turbid/turbid_residency.h"
#include "core/flux_result.h"
#include "core/energy_balance_records.h"
#include "core/four_component_result.h"
#include "core/lidar_result.h"
#include "core/optical_backward_result.h"
#include "core/optical_forward_result.h"
#include "core/progress_callback.h"
#include "core/ray_query.h"
#include "core/requests/brf.h"
#include "core/scene/scene_description.h"
#include "physiology/joint_result.h"
#include "turbid/domain_registry.h"
#include "turbid/field_lookup.h"
#include "turbid/field_registry.h"
#include "turbid/state_reduction.h"

namespace orvik::physiology {
struct StagedJointThermalInputs;
}  // namespace orvik::physiology

namespace orvik::vulkan {

class VulkanContext;
struct ObservationTables;
struct VulkanJointThermoPhysiologyResult;

class VulkanSceneManager : public SceneDescription {
public:
    // The Vulkan module's argument rules and names (core/bindings/scene_binding.h).
    static constexpr bool kVulkanPythonSurface = true;

    // Touches neither the device nor the file system: the trace shader is
    // first read by build().
    VulkanSceneManager(VulkanContext* context, std::string trace_shader);
    // Waits for the device, writes the pipeline cache, destroys the pipeline
    // handles and the acceleration structures, then the buffers.
    ~VulkanSceneManager() override;

    const std::string& trace_shader() const { return trace_shader_; }
    VulkanContext& context() const { return *context_; }

    // --- Geometry and build (the description's, with this backend's rules) ---
    // Throws std::out_of_range "Vulkan instance id is outside the scene";
    // the scene is unbuilt until refit_ias() or build().
    void update_instance_transform(int32_t id, const Transform3x4& transform);
    // Returns when the meshes' rows with a new mesh of these rows fit the
    // device's geometry tables (one 16-byte row per vertex and per triangle,
    // each table within maxStorageBufferRange); else throws
    // std::overflow_error "Vulkan: the scene's meshes would hold <n>
    // <vertices|triangles>, above the <m> that the device's
    // maxStorageBufferRange of <b> bytes addresses". The binding calls it
    // before it copies the arrays.
    void check_mesh_rows(uint64_t vertices, uint64_t normals, uint64_t triangles) const;
    // Throws std::runtime_error "Vulkan: cannot build an empty scene", and
    // check_mesh_rows' refusal before anything is allocated; adds an
    // identity instance per mesh when there are no instances.
    void build();
    // The description's clear_for_reuse; the scene is unbuilt until
    // build_reuse_geometry() or build().
    void clear_for_reuse();
    // Throws std::runtime_error "Vulkan: no acceleration structures to
    // reuse; call build first" before the first build.
    void build_reuse_geometry();
    // Rebuilds the top level from the current instances. Throws
    // std::runtime_error "Vulkan: build the scene before updating instance
    // transforms" unless every instanced mesh has a bottom level.
    void refit_ias();
    // Triangles over the instances; throws std::overflow_error "Vulkan
    // primitive count exceeds int range" past int32.
    int32_t n_primitives() const;

    // What every mode runs before it packs its records: compiles the
    // material tables when they changed (refresh_material_tables), then
    // checks that the per-primitive and per-instance inputs still fit the
    // geometry (ScenePrimitiveInputs::check_input_sizes).
    void refresh_primitive_tables();

    // Overwrites spectral parameters offset .. offset + n - 1. Throws
    // std::runtime_error "Spectral params not uploaded yet" while the table
    // is empty, then std::out_of_range "Vulkan spectral update is outside
    // the buffer".
    void update_spectral_params(int32_t offset, std::span<const float> values);

    // --- Backward optical image (optical_backward.cpp) ---
    // Renders the sensor image of the built scene: passes of at most 16
    // samples per pixel, submits of at most 4,194,304 path states, progress
    // after every pass. Fills result; transport failures arrive as its
    // native_error_flags with an empty radiance.
    void simulate_backward(OpticalBackwardResult& result, int32_t spp, int32_t max_depth,
                           const OpticalOutputSelection& outputs, ProgressCallback progress);
    // The resident Turbid observation fields of a thermal (emission mode 1)
    // or SIF-only (2) image of `bands` bands, for bindings 24 to 29: none
    // in mode 0 or without a field of the mode's source kind, a field's own
    // Buffers, or a merged set made for the call (optical_observation.h).
    ObservationTables collect_observation_fields(int32_t bands);
    // The bidirectional reflectance of every direction (x, y, z triples):
    // one backward image of a 32 x 32 oblique orthographic view over the
    // scene extent each (core/requests/brf.h), rendered by simulate_backward
    // unless `run` is given. Throws, before any run: std::runtime_error
    // "Vulkan: build the scene before simulating BRF"; std::invalid_argument
    // "Vulkan BRF requires at least one observation direction", "Vulkan BRF
    // photon count must be positive", "Vulkan BRF maximum path depth must be
    // positive"; std::runtime_error "Vulkan BRF scene extent is unknown".
    // A run that ends with native error flags stops the loop with the flags
    // in the result and no values.
    void simulate_brf(BrfResult& result, std::span<const float> directions, int64_t num_photons, int32_t max_depth,
                      ProgressCallback progress, BrfDirectionRun run = {});
    // Creates the optical layouts when missing and the pipeline of the
    // program select_optical_program chooses (pipeline index 0 only: else
    // std::out_of_range "Vulkan optical pipeline index is invalid").
    void ensure_optical_pipeline(uint64_t pipeline_index, bool turbid, bool constant, bool tabulated, uint8_t workflow,
                                 uint8_t profile, bool homogeneous);
    // Creates the wavefront trace pipeline of that kind and the resolve
    // pipeline when missing; std::logic_error before the optical layouts.
    void ensure_optical_wavefront_pipelines(bool diffuse);

    // --- Forward photons (forward_flux.cpp) ---
    // The irradiance map of num_photons sun and sky photons on nx x ny
    // columns, in batches of at most 2,097,152 photons with progress after
    // each; absorption per column, triangle and terrain (instance 0) beside.
    // max_bounces 0 records every interaction; a negative one, a max_depth
    // below 1 or a negative rr_depth is refused with "Vulkan flux path
    // depths are invalid" (the field's: "Vulkan radiation-field ...").
    void simulate_flux(FluxResult& result, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
                       float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose,
                       ProgressCallback progress);
    // The absorbed power of the same photons in the layered cells between
    // layer_heights, per triangle (per_leaf) and on the terrain instance
    // (negative: none).
    void simulate_forward_radiation(OpticalForwardResult& result, int32_t nx, int32_t ny,
                                    const std::vector<float>& layer_heights, int64_t num_photons, int32_t num_bands,
                                    bool per_leaf, float prob_sun, int32_t max_depth, int32_t rr_depth,
                                    int32_t terrain_instance_id, bool decompose, ProgressCallback progress);
    // Creates the flux layouts on first use and the pipeline of the pair.
    void ensure_flux_pipeline(bool turbid, bool constant);

    // The top level of the last build or refit (null before).
    VkAccelerationStructureKHR top_level() const;

    // --- Closest-hit query ---
    // One hit per ray, in ray order; a miss has t = FLT_MAX, ids -1 and
    // normals (0, 0, 1). Throws std::runtime_error "Vulkan: build the scene
    // before tracing rays" on an unbuilt scene, whatever the number of rays.
    std::vector<ClosestHit> trace_closest(const std::vector<QueryRay>& rays);
    // As above, writing hit i into row i of the columns.
    void trace_closest(const std::vector<QueryRay>& rays, const ClosestHitColumns& out);
    // The spectral value of material m in band b on the side hit (0 for a
    // material outside the table). Throws std::out_of_range "Vulkan LiDAR
    // band is invalid" / "Vulkan LiDAR material spectrum is invalid", and
    // std::runtime_error when the side's reflectance is textured.
    float lidar_material_reflectance(int32_t material_id, int32_t band, bool back_face) const;

    // --- Four-component imager (four_component.cpp) ---
    // Labels and class fractions of every pixel of the scene's orthographic
    // sensor from num_samples rays each. Throws std::runtime_error "Vulkan:
    // build the scene before FourComponent classification", then
    // std::invalid_argument "Vulkan FourComponent num_samples must be
    // positive", for a sensor that is not orthographic and for a terrain id
    // that is neither -1 nor an instance. An empty image classifies nothing.
    FourComponentResult simulate_four_component(int32_t num_samples, int32_t terrain_instance_id);
    // Creates the four-component family and its kept descriptor set once.
    void ensure_four_component_pipeline();

    // --- Microwave wavefront (microwave.cpp) ---
    // Four floats per ray, in ray order (layouts in
    // shaders/shared/microwave_records.h). Throws std::runtime_error
    // "Vulkan: build the scene before microwave transport", then
    // check_microwave_request's refusals, then std::invalid_argument "Vulkan
    // microwave material map does not cover scene materials" for a triangle
    // whose material has no map entry. An empty batch dispatches nothing.
    std::vector<float> run_microwave_wavefront(const MicrowaveWavefrontRequest& request);
    // Creates the microwave family once.
    void ensure_microwave_pipeline();

    // --- Time-resolved LiDAR (lidar.cpp) ---
    // Traces a survey of num_pulses pulses (origins and directions: 3 floats
    // each, times in s) and fills result: points from the first hit of each
    // pulse in direct mode, else waveforms over the beam footprint, convolved
    // with the pulse and searched for returns. Refusals in order: an unbuilt
    // scene (std::runtime_error), the pulse count, array sizes and times,
    // num_wavelengths, range_resolution and the range window
    // (std::invalid_argument, then the CPU module's checks of the rest), the
    // Field requirements and program coverage (the mismatch error), and
    // fewer band wavelengths than num_wavelengths. A failed region query of
    // a waveform through optical turbid media ends the run
    // (std::runtime_error with the transport failure message).
    void simulate_lidar(LidarResult& result, const std::vector<float>& origins, const std::vector<float>& directions,
                        const std::vector<double>& times, int32_t num_pulses, float beam_half_angle_rad,
                        int32_t beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                        float min_range, float max_range, int32_t num_wavelengths, float pulse_fwhm_ns,
                        float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode);
    // Creates the profile's layouts when missing and the selected program's
    // pipeline (direct: the direct-constant one). std::invalid_argument
    // "Vulkan direct-only LiDAR requires the constant Field profile" for
    // direct without constant.
    void ensure_lidar_pipelines(bool constant, bool direct);
    // Destroys the LiDAR pipelines and layouts that exist.
    void release_lidar_pipelines() noexcept;
    // Test seam: the binding range (bytes) that waveform batches stay
    // within; 0 restores the device's maxStorageBufferRange.
    void set_lidar_range_limit(uint64_t bytes) { lidar_range_limit_ = bytes; }

    // --- Energy-balance radiation transport (energy_balance.cpp) ---
    // One band on the scene's primitives: what the top and (two-sided)
    // bottom faces receive, per primitive; the transport of the process
    // drivers. No field-program check, no execution record.
    EnergyBalanceTransportResult run_energy_balance_gpu(int32_t band_type, int32_t n_samples, float sun_irradiance,
                                                        float sky_diffuse_radiance, float sky_lw_radiance,
                                                        float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                                        bool two_sided, std::vector<float> sw_albedos);
    // Any number of shortwave bands, in dispatches of at most 32: what the
    // faces absorb, the direct sun, the sunlit fraction and, when the
    // compiler asks for the absorption partition, the partitioned arrays.
    MultibandEnergyBalanceResult run_energy_balance_multiband_gpu(
        int32_t n_bands, int32_t n_samples, int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);
    // The fused dispatch of up to 32 bands; an empty result with resident
    // outputs (filled in dispatch.resident) or for a scene without primitives.
    EnergyBalanceTransportResult run_energy_balance_device(const EnergyBalanceDispatch& dispatch);
    const EnergyBalanceState& energy_balance_state() const { return energy_balance_; }
    // Test seam: the bound of one energy-balance dispatch.
    void set_energy_balance_pass_limits(EnergyBalancePassLimits limits) { energy_balance_.pass_limits = limits; }

    // --- Ray-query counts for the benchmarks (turbid_leaf_rrt.cpp) ---
    // With on, the leaf reverse transfer (and the Turbid radiation stage,
    // which runs it) and the energy-balance radiation run counting variants
    // of their programs, which add each ray query they make to a counter;
    // the partition program has none (std::invalid_argument while on). Each
    // call restarts the count at 0; off runs the usual programs again.
    void count_ray_queries(bool on);
    bool counting_ray_queries() const { return count_ray_queries_; }
    // The queries counted since count_ray_queries was last called.
    uint64_t counted_ray_queries();
    // The counter every program of those families binds (made on first use).
    Buffer& ray_query_counter();

    // --- Turbid leaf reverse transfer (turbid_leaf_rrt.cpp) ---
    // What the two faces of each caller-supplied leaf sample absorb per band
    // (band-major), the direct sun of both and the sunlit probability, from
    // one dispatch of rays_per_sample rays per sample, face and band.
    // Refusals in order: an unbuilt scene (std::runtime_error "Vulkan: build
    // the scene before turbid leaf reverse transport"), then
    // std::invalid_argument "Vulkan turbid leaf RRT ...": n_bands outside 1
    // to 128, rays and depth, the sample arrays (no samples return the empty
    // result here, before any upload), the active arrays, the medium optics
    // (n_media x n_bands values with n_media the scene's media), sun and sky,
    // the instance arrays (empty or one value per instance), the directional
    // sky, the index values (offsets, medium and instance ids), the sun
    // direction and the band wavelengths.
    TurbidLeafRrtResult run_turbid_leaf_rrt_gpu(
        const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<int32_t>& medium_ids,
        const std::vector<int32_t>& instance_ids, const std::vector<int32_t>& active_medium_offsets,
        const std::vector<int32_t>& active_medium_ids, const std::vector<int32_t>& active_instance_ids, int32_t n_bands,
        int32_t rays_per_sample, int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        const std::vector<float>& medium_reflectance, const std::vector<float>& medium_back_reflectance,
        const std::vector<float>& medium_transmittance, bool thermal_mode,
        const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity, float sun_dir_x,
        float sun_dir_y, float sun_dir_z);
    // Creates the layouts in handle slots 33 and 34 when missing and the
    // pipeline in slot 35.
    void ensure_turbid_leaf_rrt_pipeline();
    // The leaf reverse transfer on a resident domain's samples: clear, unpack
    // and transport submissions; the outputs stay on the device. Checks,
    // before any device work: the built scene (std::runtime_error), bands,
    // rays, depth, samples and owners, sun and sky, medium optics,
    // directional sky, sun direction, band wavelengths, the owner offsets
    // (rising from 0 to n_samples, the record's pair count), the ray count
    // against native device indexing, each owner's instance and its
    // material-to-medium entry, the thermal inputs.
    LeafRrtDeviceOutputs run_turbid_leaf_rrt_device(TurbidResidentBuffers& resident, const ResidentLeafRrtCall& call);
    // Creates the resident Turbid buffer set when missing.
    TurbidResidentBuffers& turbid_resident_buffers();
    // Creates the layouts in handle slots 36 and 37 and the pipeline of
    // turbid_radiation_assemble.spv in slot 38 when slot 38 is empty.
    void ensure_turbid_radiation_assemble_pipeline();
    // turbid_energy_balance_assemble.spv in slots 45 to 47 when slot 47 is
    // empty (turbid/turbid_energy_balance.cpp).
    void ensure_turbid_energy_balance_assemble_pipeline();
    // joint_thermo_physiology.spv in slots 54 to 56, each made when empty
    // (processes/joint_thermo_physiology.cpp).
    PipelineFamily ensure_joint_thermo_physiology_pipeline();
    // Creates the energy balance's buffer set when missing.
    TurbidEnergyBalanceBuffers& turbid_energy_balance_buffers();

    // --- Resident Turbid domains (turbid/turbid_domain_residency.cpp) ---
    // Arms the one-shot failure of the Turbid commit checkpoint named stage,
    // replacing any armed one; an empty text disarms.
    void set_turbid_commit_failure(std::string stage) { turbid_residency_.checkpoints.arm(std::move(stage)); }
    // Throws std::runtime_error "Injected Vulkan Turbid commit failure: " +
    // stage when stage is exactly the armed text, which is cleared first.
    void check_turbid_commit_failure(std::string_view stage) { turbid_residency_.checkpoints.check(stage); }
    // The checkpoint named stage + ":" + n ("allocation:3").
    void turbid_domain_checkpoint(std::string_view stage, uint64_t n);
    // Installs staged (the caller's changed copy of the live registry) with
    // device copies of the listed domains: a listed domain whose resident
    // revision changed gets two new Buffers and the next generation, in list
    // order; an unchanged one keeps its entry; an unlisted one loses it.
    // States and fields the staged domains outdate go, with their Buffers.
    // Checkpoints "derived_prune_stage", "allocation:n" and "upload:n"
    // (counted over the commit), "table_stage", "table_replace", "removal".
    // Refusals, before any Buffer exists: the stale-handle
    // std::invalid_argument for an id staged lacks, std::invalid_argument
    // "duplicate TurbidDomain in atomic commit". Any failure changes nothing
    // live; the Buffers made by then are released and counted freed.
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, std::span<const uint64_t> domain_ids);
    // The committed domains in ascending id order and the domain counters.
    turbid::TurbidDomainResidencyReport turbid_domain_residency() const;
    // The resident tables, for the executors and views that read them.
    const VulkanTurbidResidency& turbid_residency() const { return turbid_residency_; }

    // --- Resident Turbid states (turbid/turbid_state_residency.cpp) ---
    // The committed states' Buffers by state id, and one state's entry
    // (null when the state has none).
    const VulkanTurbidStateTable& turbid_state_buffers() const { return turbid_residency_.state_buffers; }
    const VulkanTurbidStateBuffers* find_turbid_state_buffers(uint64_t state_id) const;
    // The checkpoint named "state_" + stage + ":" + n ("state_upload:2").
    void turbid_state_checkpoint(std::string_view stage, uint64_t n);
    // Each commit installs the staged store with its StateField catalogue,
    // the fields that survive it and a new state-buffer table in one step,
    // after the checkpoints "derived_prune_stage", then its own, then
    // "state_table_stage", "state_table_replace", "state_removal"; any
    // failure changes nothing live. A committed store is left empty.
    //
    // Host states: a state whose revision the table holds keeps its entry;
    // any other is packed (std::logic_error "device-authoritative
    // TurbidState cannot be host-packed") into two new Buffers under the
    // checkpoints "state_allocation:n" and "state_upload:n", counted over
    // the commit; Buffers of a failed commit are counted freed.
    void commit_turbid_states(turbid::TurbidStateStore& staged);
    // A device radiation state adopted with its four Buffers.
    // std::invalid_argument "invalid staged Vulkan device radiation state"
    // before anything else when it is not device-authoritative, not of the
    // radiation stage, lacks a Buffer or has no band.
    void commit_turbid_radiation_state(VulkanStagedTurbidRadiation& staged);
    // A device static-physiology or energy-balance state adopted with its
    // values and convergence, keeping the spectra of the entry it replaces.
    // std::invalid_argument "invalid staged Vulkan device
    // physiology/energy-balance state" first, as above.
    void commit_turbid_static_physiology_state(VulkanStagedTurbidState& staged);
    // Takes everything but the token out of result and commits it as above.
    void commit_staged_turbid_state(VulkanStagedTurbidState& result);
    // Creates the layouts in handle slots 39 and 40 and the pipeline of
    // turbid_physiology_assemble.spv in slot 41 when slot 41 is empty
    // (turbid/turbid_static_physiology.cpp).
    void ensure_turbid_physiology_assemble_pipeline();
    // Creates the static physiology's buffer set when missing.
    TurbidPhysiologyBuffers& turbid_physiology_buffers();
    // The entries by ascending state id, the eight counters and the
    // catalogue's snapshot hash and publication count.
    turbid::TurbidStateResidencyReport turbid_state_residency() const;
    // Advanced by the shared aggregation body after a successful download.
    void count_turbid_aggregate_download() { ++turbid_residency_.state_counters.aggregate_download_count; }
    void count_turbid_sample_download() { ++turbid_residency_.state_counters.sample_download_count; }

    // --- Joint thermo-physiology publication (processes/joint_publication.cpp) ---
    // Installs a converged, validated joint result whole or not at all: the
    // thermal arrays with slot 0 and its StateField rows, the derived Turbid
    // state with its two Buffers, the generation's element-state Buffer, the
    // publication record, the next joint generation and the result's
    // counters. Refusals, before anything changes: std::invalid_argument
    // "invalid staged Vulkan joint thermo-physiology values" without the
    // element-state Buffer; an armed fail-next-generation flag, which it
    // clears (std::runtime_error "Vulkan joint thermo-physiology generation
    // allocation failed. No fallback was performed."); std::overflow_error
    // "Vulkan joint thermo-physiology generation exhausted. No fallback was
    // performed." at the last generation; the Turbid state commit's
    // refusals and checkpoints; the thermal arrays' refusals; the
    // checkpoint "joint_before_publish".
    void publish_joint_thermal_state(VulkanJointThermoPhysiologyResult& result);
    // The record of the last published joint result (state id 0 before one).
    const physiology::JointThermalPublication& joint_publication() const { return joint_.publication; }
    const physiology::JointResidencyCounters& joint_counters() const { return joint_.counters; }
    // Whether the scene holds a published generation's element-state Buffer.
    bool has_joint_values() const { return joint_.element_state != nullptr; }
    // Arms the one-shot failure of the next joint publication.
    void fail_next_joint_generation() { joint_.faults.fail_next_generation = 1; }
    void arm_joint_result_fault(uint8_t kind) { joint_.faults.arm_result_fault(kind); }
    uint8_t take_joint_result_fault() { return joint_.faults.take_result_fault(); }

    // --- Resident Turbid fields (turbid/turbid_field_residency.cpp) ---
    // The checkpoint named "field_" + stage + ":" + n ("field_allocation:3").
    void turbid_field_checkpoint(std::string_view stage, uint64_t n);
    // Installs the staged field registry with a new field-buffer table, or
    // nothing. Every field whose revision has no entry gets its cell
    // capacity planned within its budget, its Buffers made, its tree and
    // bins assembled on the device (and its observation source), its
    // instance map, and its device topology adopted into staged; then the
    // checkpoints "field_table_stage", "field_table_replace",
    // "field_removal". Buffers of a failed commit are counted freed.
    void commit_turbid_fields(turbid::TurbidFieldRegistry& staged);
    // The entries by ascending field id, each resolved against the live
    // registry, and the seven field counters.
    turbid::TurbidFieldResidencyReport turbid_field_residency() const;
    // One device lookup per point (device_lookup_count + 1 each), in the
    // owner each point's selection gives.
    std::vector<turbid::TurbidFieldLookupResult> lookup_resident_turbid_field(
        const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
        turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors);
    // The sum over the owners' root cells of each bin's weight x source.
    double download_turbid_field_integrated_source(const turbid::TurbidField& field) const;
    // The front and back source tables, cells x 32 x bands each.
    std::pair<std::vector<float>, std::vector<float>> download_turbid_field_sources(
        const turbid::TurbidField& field) const;

    // --- Turbid state views and reduction (turbid/turbid_state_views.cpp) ---
    // One group per owner of the token's domain, in owner order, with the
    // moments of each field in list order, reduced on the device from the
    // resident Buffers; device_reduction_count + 1 after success. Resolves
    // the token in store against domains first; std::runtime_error
    // "Resident Vulkan TurbidState has no device buffers. ..." or "Resident
    // Vulkan TurbidDomain has no device owner table. ..." without them.
    std::vector<turbid::TurbidStateGroup> reduce_resident_turbid_state(
        const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
        const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields);
    // p_sun and each field's sunlit and shaded values at the sample
    // positions, read from the state's mapped values Buffer. A position
    // outside the state's samples: std::out_of_range; a field code outside
    // the fifteen: std::invalid_argument; both before any read.
    turbid::TurbidStateSampleDownload download_turbid_state_samples(
        const turbid::TurbidState& state, std::span<const uint64_t> indices,
        std::span<const turbid::TurbidStateField> fields) const;
    // The device reduction of one group of synthetic samples, the values as
    // temperatures with the weights as leaf areas
    // (make_weighted_reduction_samples, whose refusals come before any
    // buffer exists): its temperature moments.
    turbid::TurbidStateFieldMoments test_turbid_weighted_reduction(const std::vector<float>& weights,
                                                                   const std::vector<float>& values);

    // Capacity, in rays, of the closest-hit query's buffers.
    uint64_t trace_capacity() const { return trace_capacity_; }
    PipelineHandleTable& pipeline_handles() { return pipeline_handles_; }
    // A program's family in the three handle slots from first: the set
    // layout and pipeline layout, made when slot first is empty, and the
    // pipeline of program_file beside the trace shader, made when slot
    // first + 2 is. A failed construction leaves its slots empty for the
    // next call. The returned handles stay owned by the table.
    PipelineFamily ensure_slot_family(size_t first, const char* label, uint32_t binding_count, bool ray_query,
                                      uint32_t push_bytes, const char* program_file);

protected:
    void build_accelerator() override;
    // The resident Turbid tables themselves, for the state and field commits
    // and for test fixtures that place entries.
    VulkanTurbidResidency& mutable_turbid_residency() { return turbid_residency_; }
    // The joint counters, for test fixtures that place a generation.
    physiology::JointResidencyCounters& mutable_joint_counters() { return joint_.counters; }
    void refit_accelerator(std::span<const size_t> changed_instances) override;

private:
    // A device state's commit staged against the live tables: the derived
    // tables, the checkpoint "derived_prune_stage", a table holding the live
    // entries of the staged store's other states (lost: std::logic_error)
    // and fresh under the token's id, then the state-table checkpoints.
    VulkanTurbidStateCommit stage_device_turbid_state(const turbid::TurbidStateStore& staged,
                                                      const turbid::TurbidStateToken& token,
                                                      VulkanTurbidStateBuffers fresh, const char* lost,
                                                      uint64_t allocations);
    // The refusals of commit_turbid_static_physiology_state, then its stage.
    VulkanTurbidStateCommit stage_static_physiology_state(const VulkanStagedTurbidState& staged);
    // "state_table_stage", "state_table_replace", "state_removal".
    void check_state_table_checkpoints();
    // Installs staged and the commit, counting what the displaced tables
    // release; cannot fail.
    void apply_turbid_state_commit(turbid::TurbidStateStore& staged, VulkanTurbidStateCommit& commit) noexcept;
    // The last step of publish_joint_thermal_state: moves the result, the
    // staged thermal inputs and the generation into the scene; cannot fail.
    void adopt_joint_generation(VulkanJointThermoPhysiologyResult& result, physiology::StagedJointThermalInputs& inputs,
                                uint64_t generation) noexcept;
    void release_acceleration_structures() noexcept;
    // Packs and uploads the scene tables of the leaf transport into
    // LeafRrtBuffers slots 0 to 15 (band wavelengths of n_bands bands) and,
    // with scene_primitive_state, the scene's primitive temperatures and
    // emissivities into 31 and 32 (reserved either way).
    void upload_leaf_rrt_scene_tables(int32_t n_bands, bool scene_primitive_state);
    // The optical pipeline layout and set layout as a family view (owned by
    // the handle table, never destroyed through the view).
    PipelineFamily optical_family_view() const;
    void create_trace_pipeline();
    // Grows the three query buffers to hold rays (doubling from 64).
    void reserve_trace_buffers(uint64_t rays);
    template <class Sink>
    void for_each_closest_hit(const std::vector<QueryRay>& rays, const Sink& sink);

    VulkanContext* context_;
    std::string trace_shader_;
    std::vector<MeshAccelerator> mesh_accelerators_;
    TopLevel top_level_;
    std::unique_ptr<Buffer> trace_ray_buffer_;
    std::unique_ptr<Buffer> trace_hit_buffer_;
    std::unique_ptr<Buffer> trace_readback_buffer_;
    std::unique_ptr<OpticalBuffers> optical_buffers_;
    std::unique_ptr<EnergyBalanceBuffers> energy_balance_buffers_;
    EnergyBalanceState energy_balance_;
    std::unique_ptr<MicrowaveBuffers> microwave_buffers_;
    std::unique_ptr<LeafRrtBuffers> leaf_rrt_buffers_;
    bool count_ray_queries_ = false;
    std::unique_ptr<Buffer> ray_query_counter_;  // two words: low, high
    std::unique_ptr<TurbidResidentBuffers> turbid_resident_buffers_;
    std::unique_ptr<TurbidPhysiologyBuffers> turbid_physiology_buffers_;
    std::unique_ptr<TurbidEnergyBalanceBuffers> turbid_energy_balance_buffers_;
    std::unique_ptr<LidarBuffers> lidar_buffers_;
    uint64_t trace_capacity_ = 0;
    // The closest-hit family: layouts, pipeline and its one kept set.
    PipelineFamily trace_family_;
    std::unique_ptr<CallDescriptorSet> trace_set_;
    std::unique_ptr<FourComponentBuffers> four_component_buffers_;
    PipelineFamily four_component_family_;
    PipelineFamily microwave_family_;
    PipelineFamily lidar_general_family_;
    PipelineFamily lidar_constant_family_;  // pipelines: constant, direct constant
    uint64_t lidar_range_limit_ = 0;
    std::unique_ptr<CallDescriptorSet> four_component_set_;
    PipelineHandleTable pipeline_handles_;
    VulkanTurbidResidency turbid_residency_;
    // The published joint generation.
    struct {
        physiology::JointThermalPublication publication;
        physiology::JointResidencyCounters counters;
        std::shared_ptr<Buffer> element_state;
        physiology::JointFaultInjection faults;
    } joint_;
};

}  // namespace orvik::vulkan
