// Simulator: the object behind the Python class Simulator(OptiXContext,
// program_dir). It owns what the OptiX launches need besides the scene: the
// program modules read from the program directory, the program groups and
// pipelines of every mode, the shader binding tables and the launch buffers
// kept between calls. Construction touches no device; programs and
// pipelines appear on init() or the first launch of a mode and stay until
// destruction. The context is not owned: the Python binding keeps it alive.
// Its members serve one call at a time: a binding holds call_gate() for the
// whole call (backends/optix/bindings/simulator_turn.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/optix/optix_api/optix_api.h"
#include "backends/optix/runtime/module_compile.h"
#include "backends/optix/transport/energy_balance.h"
#include "backends/optix/transport/optical_photons.h"
#include "backends/optix/transport/turbid_leaf_rrt.h"
#include "core/runtime/call_gate.h"
#include "core/energy_balance_records.h"
#include "core/flux_result.h"
#include "core/four_component_result.h"
#include "core/lidar_result.h"
#include "core/microwave_request.h"
#include "core/optical_backward_result.h"
#include "core/optical_forward_result.h"
#include "core/progress_callback.h"

namespace orvik {
struct TurbidLeafRrtRequest;
}

namespace orvik::optix {

class OptiXContext;
class SceneManager;
class BuildScope;
struct SceneLaunchParams;

// Backward variant slots, in member order.
enum BackwardSlot : int {
    kBackwardPassiveSampled = 0,
    kBackwardReflectedSampled,
    kBackwardReflectedReconstructed,
    kBackwardSifState,
    kBackwardThermal,
    kBackwardThermalSampled,
    kBackwardDynamic,
    kBackwardDynamicTurbid,
    kBackwardDynamicTurbidDiffuse,
    kBackwardDynamicDiffuse,
    kBackwardSlots
};

// The device record buffers of one shader binding table (0: none).
struct SbtRecordBuffers {
    CUdeviceptr raygen = 0;
    CUdeviceptr miss = 0;
    CUdeviceptr hit = 0;
};

// A launch buffer that only grows, with its capacity in bytes.
struct GrowingBuffer {
    CUdeviceptr address = 0;
    std::uint64_t capacity = 0;
};

// The scene a set of optical shader binding tables was built for (the
// records embed the scene's device addresses). The serial and the geometry
// revision tell apart a new scene or build that reuses freed addresses.
struct SbtSceneIdentity {
    const SceneManager* scene = nullptr;
    std::uint64_t serial = 0;
    std::uint64_t revision = 0;
    OptixTraversableHandle ias = 0;
    bool operator==(const SbtSceneIdentity&) const = default;
};
SbtSceneIdentity sbt_scene_identity(const SceneManager& scene);

// The grow-only buffers of the LiDAR launch.
enum LidarBuffer : int {
    kLidarPulseOriginsBuffer = 0,
    kLidarPulseDirectionsBuffer,
    kLidarBeamXyBuffer,
    kLidarBeamWeightsBuffer,
    kLidarRawWaveformBuffer,
    kLidarConvolvedWaveformBuffer,
    kLidarDirectPointsBuffer,
    kLidarDirectCountBuffer,
    kLidarKernelTapsBuffer,
    kLidarActiveRangesBuffer,
    kLidarReturnSlotsBuffer,
    kLidarPeakCountsBuffer,
    kLidarMediaScratchBuffer,  // failure word, then one scratch row per path through media
    kLidarPulseTimesBuffer,
    kLidarBufferCount
};

// A (paths, bands) pair for which buffers were sized; -1 while a
// reallocation is unfinished.
struct LaunchSize {
    std::int32_t paths = 0;
    std::int32_t bands = 0;
    bool operator==(const LaunchSize&) const = default;
};

class Simulator {
public:
    // Stores the context and the directory text; no device call.
    Simulator(OptiXContext& context, std::string program_dir);
    // Frees every buffer and destroys every pipeline, group and module.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    OptiXContext& context() const { return *context_; }
    // Makes the context's device the calling thread's current one; every
    // call that takes the Simulator's turn does (core/bindings/scene_caller.h).
    void make_device_current() const;
    // One call at a time: the launch state below is the running call's.
    CallGate& call_gate() const { return call_gate_; }
    // Throws std::runtime_error "OptiX: the Simulator is in use by a running
    // call; ..." when the calling thread is inside a call on this Simulator.
    void refuse_nested_call() const;
    const std::string& program_dir() const { return program_dir_; }
    bool initialized() const { return initialized_; }

    // --- Program artifacts (program_artifacts.cpp) ---
    // <dir>/<name>.optixir, or <dir>/<name>.ptx when that cannot be opened;
    // the "/" is always inserted, also after a trailing separator.
    std::string artifact_path(const std::string& name, bool ptx) const;
    // The exact bytes of the module's artifact. Throws std::runtime_error
    // "Cannot open PTX file: <ptx path>" when neither opens.
    std::string load_program_source(const std::string& name) const;
    // Compiles source with the shared options. On failure writes
    // "[Module <name>] <log>" to standard error and throws
    // std::runtime_error "Module create failed: <name>"; no module is kept.
    OptixModule create_module(const std::string& source, const std::string& name);
    // The pool's platform (tests replace the thread count and starter).
    void set_compile_platform(ModuleCompilePlatform platform) { compile_platform_ = std::move(platform); }

    // --- Programs and pipelines (pipelines.cpp) ---
    // Creates the shared optical programs once.
    void init();
    void create_shared_programs();
    OptixProgramGroup create_raygen_group(OptixModule module, const char* entry, const char* tag = nullptr);
    // Hit groups of "__closesthit__radiance" get "__anyhit__medium_boundary",
    // those of "__closesthit__eb_rrt" "__anyhit__eb_rrt".
    OptixProgramGroup create_program_group(OptixProgramGroupKind kind, OptixModule module, const char* entry,
                                           const char* tag = nullptr);
    void build_backward_static_pipeline(bool reflected_sampled, bool reflected_reconstructed, bool thermal_sampled,
                                        bool sif_state, bool thermal);
    void build_backward_dynamic_pipeline(bool turbid, bool diffuse, bool turbid_diffuse);
    void build_flux_pipeline(bool constant);
    void build_forward_pipeline(bool constant);
    void build_lidar_pipeline(bool constant);
    void build_four_component_pipeline();
    void build_eb_pipeline();
    void build_eb_mb_pipeline();
    void build_eb_mb_mesh_pipeline(bool constant);
    void build_tvl_pipeline();
    void build_mw_pipeline();
    void build_mw_active_pipeline();

    // --- Shader binding tables (shader_binding_tables.cpp) ---
    void build_optical_sbt(const SceneManager& scene);
    void build_eb_sbt(const SceneManager& scene);
    void build_eb_mb_mesh_sbt(const SceneManager& scene, bool constant);
    void build_mw_sbt(const SceneManager& scene);
    void build_mw_active_sbt(const SceneManager& scene);

    // --- Launch buffers (simulator.cpp) ---
    // "hits", "rngs", "tp", "rad" for (paths, bands) and "params" once.
    // Throws std::invalid_argument for negative counts and "launch paths x
    // bands exceeds native device indexing" past int32, before any change.
    void ensure_launch_buffers(std::int32_t paths, std::int32_t bands);
    void ensure_dynamic_spectrum_buffers(std::int32_t paths, std::int32_t bands, bool with_radiance);
    // The transport-status word of a launch whose walks can fail, allocated
    // once ("transport status alloc") and cleared ("transport status
    // reset"); its address.
    CUdeviceptr clear_transport_status();
    // The failure bits the launches left in the word ("transport status
    // download"); std::out_of_range for an invalid table index, as the CPU.
    std::uint32_t transport_failures();

    // --- Backward image (transport/optical_backward.cpp) ---
    // Renders the scene's camera image in passes of rows of one sample
    // (core/runtime/pass_sizer.h sizes them by time), calling progress with
    // the samples every pixel has finished after each pass that finishes
    // one. Refuses an unbuilt scene,
    // unmatched or uncovered Field requirements, spp below 1 and outputs
    // past native device indexing before any device work. The per-call
    // tallies are released on every exit; the film, the transport status
    // and the launch buffers stay for the next call. A transport failure
    // of a homogeneous medium, and a leaf collision whose bound observation
    // source cannot be read, come back as native_error_flags with empty
    // images; observation sources of another band count than the image are
    // refused.
    OpticalBackwardResult simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                   const ProgressCallback& progress, const OpticalOutputSelection& outputs);
    // The program module of a backward slot.
    static const char* backward_module_name(int slot);

    // --- Four-component image (transport/four_component.cpp) ---
    // Classifies every pixel of the scene's sensor image from num_samples
    // rays (one launch, one thread per pixel). Refuses an unbuilt scene,
    // num_samples below 1 (before any pipeline work), an image without
    // pixels and one past native device indexing (after the pipeline,
    // before any allocation).
    FourComponentResult simulate_four_component(SceneManager& scene, std::int32_t num_samples,
                                                std::int32_t terrain_instance_id);
    // Packs and uploads the raygen record once; the table is the optical
    // template with that record.
    void refresh_four_component_sbt();

    // --- LiDAR (transport/lidar.cpp) ---
    // Traces every pulse's beam in one launch and returns its raw waveform
    // through the receiver response and the peak returns (waveform mode) or
    // its first-hit points (direct mode), with the return timeline. Refuses
    // an unbuilt scene, unmatched or uncovered Field requirements, no pulses,
    // bad pulse times, range and size settings that leave the buffers
    // undefined or past native device indexing, and waveforms through optical
    // turbid media, before any device work.
    LidarResult simulate_lidar(SceneManager& scene, const LidarRequest& request);
    // Packs and uploads the variant's raygen record unless it has one; the
    // variant's table is the optical template with that record.
    void refresh_lidar_sbt(bool constant);

    // --- Energy balance (transport/energy_balance.cpp) ---
    // One band over every primitive of a built scene into the Simulator's
    // top and bottom buffers; `prepared`, when given, is copied into the
    // block instead of the scene's own scene part. Refuses, in order, an
    // unbuilt scene, no primitives, n_samples below 1, albedos of another
    // count than the primitives and a scene without instance tables ("no
    // geometry", after the block is uploaded).
    EnergyBalanceDeviceResult run_energy_balance_device(SceneManager& scene, const EnergyBalanceLaunchParams& request,
                                                        const SceneLaunchParams* prepared = nullptr);
    // As above, downloaded: top with one value per primitive, bottom too
    // when two-sided, else empty.
    void run_energy_balance(SceneManager& scene, const EnergyBalanceLaunchParams& request, std::vector<float>& top,
                            std::vector<float>& bottom);
    // The radiation-field process: fills the arrays of `out` (band-major;
    // the bottom ones empty when one-sided, the partitioned ones empty
    // unless the compiled field program asks for the partition) and returns
    // the execution record. More than 64 bands run in groups of 64.
    ExecutionRecord run_energy_balance_multiband(SceneManager& scene, const MultibandEnergyBalanceRequest& request,
                                                 MultibandEnergyBalanceResult& out);

    // --- Turbid leaf reverse transfer (transport/turbid_leaf_rrt.cpp) ---
    // The Python-facing launch: the field-program check of the "turbid"
    // program, the device launch, the five outputs downloaded into `out`
    // (band-major) and its record (no timings); a failed walk leaves the
    // outputs empty and its bits in out.native_error_flags.
    ExecutionRecord run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                        TurbidLeafRrtResult& out);
    // The launch into the Simulator's buffers over (samples, bands, rays).
    // Refuses, before any device work, an unbuilt scene, non-positive counts
    // or a negative depth, missing sample arrays, a scene without optical
    // turbid media, resident samples and request primitive tables (not
    // available in this build; the scene's are read), more than 2^31 - 1
    // sample x band values and index values outside the scene's tables; then a
    // directional sky of another size and missing medium optics (after the
    // samples are uploaded). `prepared`, when given, is copied into the
    // block instead of the scene's own scene part. A failed walk (the
    // region capacity, a failed region query) throws the CPU radiation
    // stage's std::runtime_error.
    TurbidLeafRrtDeviceResult run_turbid_leaf_rrt_device(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                                         const SceneLaunchParams* prepared = nullptr,
                                                         const TurbidLeafRrtDeviceInputs* device = nullptr);
    // The leaf launch's buffers (slots of transport/turbid_leaf_rrt.cpp) and
    // grow-only capacities (samples, samples x bands, bands, active entries,
    // media x bands).
    const std::array<CUdeviceptr, 19>& tvl_buffers() const { return tvl_buffers_; }
    const std::array<std::uint64_t, 5>& tvl_capacities() const { return tvl_capacities_; }

    // --- Forward and flux photons (transport/optical_photons.cpp) ---
    // Photons in batches of the photon batch rule, progress after each;
    // tallies are f64 on the device, converted once. Past 128 bands the
    // photons keep their weights in the dynamic-spectrum buffer. A failed
    // walk in optical turbid media throws the CPU photon tracers'
    // std::runtime_error after its batch.
    OpticalForwardResult simulate_forward(SceneManager& scene, const OpticalForwardRequest& request);
    // Downwelling and upwelling maps (the split ones with decompose).
    FluxResult simulate_flux(SceneManager& scene, const OpticalFluxRequest& request);

    // --- Microwave images (transport/microwave.cpp) ---
    // The film of N x n_channels values of the scene's sensor image, one
    // launch of the passive (or active) pipeline. Refuses an unbuilt scene,
    // then, before any device work, frequency <= 0, spp or max_depth below
    // 1, a channel count the mode does not have and map entries outside
    // [-1, materials of this call).
    std::vector<float> simulate_microwave(SceneManager& scene, const MicrowaveRequest& request);
    std::vector<float> simulate_active_microwave(SceneManager& scene, const MicrowaveRequest& request);
    const std::array<CUdeviceptr, 7>& mw_buffers() const { return mw_buffers_; }
    const std::array<std::vector<CUdeviceptr>, 4>& mw_buffer_lists() const { return mw_buffer_lists_; }
    const std::array<std::int32_t, 3>& mw_sizes() const { return mw_sizes_; }

    // --- What the launches and the tests read ---
    OptixPipelineCompileOptions pipeline_compile_options() const { return pipeline_compile_options_; }
    OptixPipeline backward_pipeline(int slot) const { return backward_pipelines_[slot]; }
    OptixPipeline forward_pipeline(bool constant) const { return forward_pipelines_[constant]; }
    OptixPipeline flux_pipeline(bool constant) const { return flux_pipelines_[constant]; }
    OptixPipeline lidar_pipeline(bool constant) const { return lidar_pipelines_[constant]; }
    OptixPipeline four_component_pipeline() const { return four_component_pipeline_; }
    OptixPipeline eb_pipeline() const { return eb_ready_ ? eb_pipeline_ : nullptr; }
    OptixPipeline eb_mb_pipeline() const { return eb_mb_ready_ ? eb_mb_pipeline_ : nullptr; }
    OptixPipeline eb_mb_mesh_pipeline(bool constant) const {
        return eb_mb_mesh_ready_[constant] ? eb_mb_mesh_pipelines_[constant] : nullptr;
    }
    OptixPipeline tvl_pipeline() const { return tvl_ready_ ? tvl_pipeline_ : nullptr; }
    OptixPipeline mw_pipeline() const { return mw_ready_ ? mw_pipeline_ : nullptr; }
    OptixPipeline mw_active_pipeline() const { return mw_active_ready_ ? mw_active_pipeline_ : nullptr; }
    const OptixShaderBindingTable& optical_sbt_template() const { return optical_sbt_template_; }
    const OptixShaderBindingTable& backward_sbt(int slot) const { return backward_sbts_[slot]; }
    const OptixShaderBindingTable& lidar_sbt(bool constant) const { return lidar_sbts_[constant]; }
    const OptixShaderBindingTable& eb_sbt() const { return eb_sbt_; }
    const OptixShaderBindingTable& eb_mb_mesh_sbt(bool constant) const { return eb_mb_mesh_sbts_[constant]; }
    const OptixShaderBindingTable& mw_sbt() const { return mw_sbt_; }
    const OptixShaderBindingTable& mw_active_sbt() const { return mw_active_sbt_; }
    SbtSceneIdentity optical_sbt_identity() const { return optical_sbt_identity_; }
    CUdeviceptr hits() const { return hits_; }
    CUdeviceptr rngs() const { return rngs_; }
    CUdeviceptr tp() const { return tp_; }
    CUdeviceptr rad() const { return rad_; }
    CUdeviceptr params() const { return params_; }
    CUdeviceptr dynamic_throughput() const { return dynamic_throughput_; }
    CUdeviceptr dynamic_radiance() const { return dynamic_radiance_; }
    LaunchSize launch_size() const { return launch_size_; }
    CUdeviceptr film() const { return film_; }
    // (pixels, bands) of the film.
    LaunchSize film_size() const { return film_size_; }
    CUdeviceptr transport_status() const { return transport_status_; }

private:
    // Destroys every pipeline, group and module (pipelines before groups
    // before modules) and frees every buffer; null handles are skipped and
    // failures ignored.
    void release_device_resources() noexcept;
    // Creates a pipeline of groups in link order and sets its stack size;
    // destroys it again when the stack size fails.
    OptixPipeline link_pipeline(const std::vector<OptixProgramGroup>& groups, unsigned int trace_depth,
                                unsigned int graph_depth, const char* pipeline_tag, const char* stack_tag);
    // Compiles the module <name> into slot unless it holds one; what it
    // makes belongs to scope until the build commits.
    void ensure_module(BuildScope& scope, OptixModule& slot, const char* name);
    void ensure_group(BuildScope& scope, OptixProgramGroup& slot, OptixProgramGroupKind kind, OptixModule module,
                      const char* entry, const char* tag = nullptr);
    // A pipeline of one more ray generation of the EB module with the EB
    // miss and hit groups (multiband on turbid scenes, leaf reverse
    // transfer); builds the EB pipeline first.
    void build_eb_raygen_variant(OptixProgramGroup& raygen, OptixPipeline& pipeline, bool& ready, const char* entry,
                                 const char* group_tag, const char* pipeline_tag, const char* stack_tag);
    // Ready-flag builders and the optical ones need the shared programs.
    void ensure_shared_programs();
    // Builds one optical ray-generation pipeline (module, its ray-generation
    // groups and the shared four) into the given members.
    void build_optical_pipeline(OptixModule& module, OptixProgramGroup& raygen, const char* module_name,
                                const char* entry, OptixPipeline& pipeline, const char* pipeline_tag,
                                const char* stack_tag, OptixProgramGroup* second_raygen = nullptr,
                                const char* second_entry = nullptr);
    std::vector<float> run_microwave(SceneManager& scene, const MicrowaveRequest& request, bool active);
    // The leaf launch with the failure bits of its walks in the result.
    TurbidLeafRrtDeviceResult launch_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                                     const SceneLaunchParams* prepared,
                                                     const TurbidLeafRrtDeviceInputs* device);
    // Builds the slot's pipeline unless it exists.
    void build_backward_pipeline(int slot);
    // The film for (pixels, bands), reallocated only when they change.
    void ensure_film(std::int32_t pixels, std::int32_t bands);
    // Packs the group's ray-generation record into `record` (the old one
    // freed) and makes `sbt` the optical template with it.
    void refresh_raygen_sbt(OptixProgramGroup group, CUdeviceptr& record, OptixShaderBindingTable& sbt,
                            const char* allocate_tag, const char* upload_tag);
    // Rebuilds the EB table for the scene and makes `sbt` its miss and hit
    // records with the group's ray-generation record (the old one freed).
    void refresh_eb_raygen_sbt(const SceneManager& scene, OptixProgramGroup group, CUdeviceptr& record,
                               OptixShaderBindingTable& sbt, const char* allocate_tag, const char* upload_tag);

    mutable CallGate call_gate_{"the simulator"};
    // 1-3.
    OptiXContext* context_;
    std::string program_dir_;
    bool initialized_ = false;
    ModuleCompilePlatform compile_platform_;
    // 4. Optical modules.
    std::array<OptixModule, kBackwardSlots> backward_modules_{};
    std::array<OptixModule, 2> forward_modules_{};
    OptixModule hit_module_ = nullptr;
    OptixModule miss_module_ = nullptr;
    // 5. Optical program groups.
    std::array<OptixProgramGroup, kBackwardSlots> backward_raygen_groups_{};
    std::array<OptixProgramGroup, 2> forward_raygen_groups_{};
    OptixProgramGroup forward_turbid_raygen_group_ = nullptr;
    OptixProgramGroup miss_radiance_group_ = nullptr;
    OptixProgramGroup miss_shadow_group_ = nullptr;
    OptixProgramGroup hit_radiance_group_ = nullptr;
    OptixProgramGroup hit_shadow_group_ = nullptr;
    // 6. Optical pipelines.
    std::array<OptixPipeline, kBackwardSlots> backward_pipelines_{};
    std::array<OptixPipeline, 2> forward_pipelines_{};
    std::array<OptixPipeline, 2> flux_pipelines_{};
    std::array<OptixPipeline, 2> lidar_pipelines_{};
    OptixPipeline four_component_pipeline_ = nullptr;
    // 7.
    OptixPipelineCompileOptions pipeline_compile_options_{};
    // 8. The optical SBTs and their records.
    OptixShaderBindingTable optical_sbt_template_{};
    std::array<OptixShaderBindingTable, kBackwardSlots> backward_sbts_{};
    std::array<CUdeviceptr, kBackwardSlots> backward_raygen_records_{};
    CUdeviceptr optical_miss_records_ = 0;
    CUdeviceptr optical_hit_records_ = 0;
    SbtSceneIdentity optical_sbt_identity_;
    // 9. Forward, flux, LiDAR and four-component members.
    OptixShaderBindingTable forward_sbt_{};
    CUdeviceptr forward_raygen_record_ = 0;
    std::array<OptixModule, 2> flux_modules_{};
    std::array<OptixProgramGroup, 2> flux_raygen_groups_{};
    std::array<OptixShaderBindingTable, 2> flux_sbts_{};
    std::array<CUdeviceptr, 2> flux_raygen_records_{};
    std::array<OptixModule, 2> lidar_modules_{};
    std::array<OptixProgramGroup, 2> lidar_raygen_groups_{};
    std::array<OptixShaderBindingTable, 2> lidar_sbts_{};
    std::array<CUdeviceptr, 2> lidar_raygen_records_{};
    // In LidarBuffer order.
    std::array<GrowingBuffer, kLidarBufferCount> lidar_buffers_{};
    OptixModule four_component_module_ = nullptr;
    OptixProgramGroup four_component_raygen_group_ = nullptr;
    OptixShaderBindingTable four_component_sbt_{};
    CUdeviceptr four_component_raygen_record_ = 0;
    std::array<GrowingBuffer, 3> four_component_buffers_{};  // hit infos, labels, fractions
    // 10. Energy balance.
    OptixModule eb_module_ = nullptr;
    OptixProgramGroup eb_raygen_group_ = nullptr;
    OptixProgramGroup eb_hit_group_ = nullptr;
    OptixProgramGroup eb_miss_group_ = nullptr;
    OptixPipeline eb_pipeline_ = nullptr;
    OptixShaderBindingTable eb_sbt_{};
    SbtRecordBuffers eb_records_;
    CUdeviceptr eb_top_ = 0;
    CUdeviceptr eb_bottom_ = 0;
    CUdeviceptr eb_sw_albedos_ = 0;
    std::int32_t eb_primitive_count_ = 0;
    std::int32_t eb_albedo_count_ = 0;
    bool eb_ready_ = false;
    std::array<OptixModule, 2> eb_mb_mesh_modules_{};
    std::array<OptixProgramGroup, 2> eb_mb_mesh_hit_groups_{};
    std::array<OptixProgramGroup, 2> eb_mb_mesh_miss_groups_{};
    std::array<OptixProgramGroup, 2> eb_mb_mesh_raygen_groups_{};
    std::array<OptixPipeline, 2> eb_mb_mesh_pipelines_{};
    std::array<OptixShaderBindingTable, 2> eb_mb_mesh_sbts_{};
    std::array<SbtRecordBuffers, 2> eb_mb_mesh_records_{};
    OptixProgramGroup eb_mb_raygen_group_ = nullptr;
    OptixPipeline eb_mb_pipeline_ = nullptr;
    OptixShaderBindingTable eb_mb_sbt_{};
    CUdeviceptr eb_mb_raygen_record_ = 0;
    // top, bottom, direct top, direct bottom, sunlit fraction, four
    // partitioned outputs, sun, sky, directional sky, albedos, front
    // reflectance, back reflectance, transmittance
    std::array<CUdeviceptr, 16> eb_mb_buffers_{};
    // bands x primitives, primitives, bands, directional-sky values, albedo
    // values, split-optics values
    std::array<std::int32_t, 6> eb_mb_counts_{};
    bool eb_mb_ready_ = false;
    std::array<bool, 2> eb_mb_mesh_ready_{};
    // 11. Turbid leaf reverse transfer.
    OptixProgramGroup tvl_raygen_group_ = nullptr;
    OptixPipeline tvl_pipeline_ = nullptr;
    OptixShaderBindingTable tvl_sbt_{};
    CUdeviceptr tvl_raygen_record_ = 0;
    std::array<CUdeviceptr, 19> tvl_buffers_{};
    // samples, samples x bands, bands, active entries, media x bands
    std::array<std::uint64_t, 5> tvl_capacities_{};
    bool tvl_ready_ = false;
    // 12. Microwave.
    OptixModule mw_module_ = nullptr;  // "passive_microwave"
    OptixModule mw_hit_module_ = nullptr;
    OptixModule mw_miss_module_ = nullptr;
    OptixProgramGroup mw_raygen_group_ = nullptr;
    OptixProgramGroup mw_hit_group_ = nullptr;
    OptixProgramGroup mw_miss_group_ = nullptr;
    OptixPipeline mw_pipeline_ = nullptr;
    OptixShaderBindingTable mw_sbt_{};
    SbtRecordBuffers mw_records_;
    // film, hits, random states, materials, map, parameter block, crown windings
    std::array<CUdeviceptr, 7> mw_buffers_{};
    // Mueller, cts CDF, dphi CDF and specular tables per material
    std::array<std::vector<CUdeviceptr>, 4> mw_buffer_lists_;
    // pixels, channels and materials the buffers were made for
    std::array<std::int32_t, 3> mw_sizes_{};
    // the map as uploaded, padded with -1 to the largest scene it served
    std::vector<std::int32_t> mw_map_;
    bool mw_ready_ = false;
    OptixModule mw_active_module_ = nullptr;
    OptixProgramGroup mw_active_raygen_group_ = nullptr;
    OptixPipeline mw_active_pipeline_ = nullptr;
    OptixShaderBindingTable mw_active_sbt_{};
    CUdeviceptr mw_active_raygen_record_ = 0;
    bool mw_active_ready_ = false;
    // 13. The backward film and transport status.
    CUdeviceptr film_ = 0;
    CUdeviceptr transport_status_ = 0;
    // 14. Shared launch buffers.
    CUdeviceptr hits_ = 0;
    CUdeviceptr rngs_ = 0;
    CUdeviceptr tp_ = 0;
    CUdeviceptr rad_ = 0;
    CUdeviceptr dynamic_throughput_ = 0;
    CUdeviceptr dynamic_radiance_ = 0;
    CUdeviceptr params_ = 0;
    LaunchSize launch_size_;
    LaunchSize film_size_;
    LaunchSize dynamic_size_;
};

// The pixel count of a four-component image; throws std::overflow_error
// "... exceeds native device indexing" past int32.
std::int32_t four_component_pixels(std::int32_t width, std::int32_t height);

// Bytes of one ray-generation or miss record and of one hit record.
inline constexpr size_t kSbtRecordBytes = 48;
inline constexpr size_t kHitSbtRecordBytes = 80;
// Bytes of the launch-parameter block.
inline constexpr size_t kLaunchParamsBytes = 1824;

}  // namespace orvik::optix
