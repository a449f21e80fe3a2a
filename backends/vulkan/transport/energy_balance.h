// Energy-balance radiation transport on Vulkan: the radiation received by
// the two faces of every primitive per band, shortwave (sun and sky,
// scattered up to max_depth times) or longwave (sky and the primitives' own
// grey-body emission), fused over up to 32 bands, in dispatches of bounded
// work (VulkanSceneManager::run_energy_balance_device and its two callers).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/shaders/shared/energy_balance_records.h"
#include "core/execution_record.h"
#include "core/field_program.h"
#include "core/scene/material.h"
#include "core/scene/scene_tables.h"
#include "core/scene/world_triangles.h"

namespace orvik::vulkan {

class Buffer;
class VulkanContext;

// Executor of the multiband run.
inline constexpr char kEnergyBalanceExecutor[] = "vulkan.ray_query.radiation_field_process";

// What one dispatch returns on the host: [band][primitive] each; bottom is
// empty unless two-sided.
struct EnergyBalanceTransportResult {
    std::vector<float> top;
    std::vector<float> bottom;
    // TransportFailureCode bits of a dispatch asked for them (failure_flags);
    // the arrays are then empty.
    uint32_t native_error_flags = 0;
};

// The device buffers a resident caller receives instead of host arrays;
// they belong to the scene manager and stay valid until its next
// energy-balance dispatch grows them.
struct EnergyBalanceResidentOutputs {
    const Buffer* top = nullptr;
    const Buffer* bottom = nullptr;
    const Buffer* temperatures = nullptr;
    const Buffer* emissivities = nullptr;
};

// The inputs of one fused dispatch. Per-band vectors hold n_bands values;
// per-band per-primitive ones are empty or n_bands x n_primitives
// (band-major); the directional table is empty or n_bands x 16 x 32.
struct EnergyBalanceDispatch {
    int32_t band_type = 0;  // 0 shortwave, 1 longwave, 2 shortwave without the direct sun
    int32_t n_samples = 0;
    int32_t n_bands = 1;
    int32_t max_depth = 1;
    std::vector<float> sun_irradiance;
    // False: no sun, nor a sunlit share. A given sun of zeros still has one.
    bool sun_given = true;
    std::vector<float> sky_radiance;
    std::vector<float> sky_directional_table;
    // The scene's Hosek-Wilkie sky in place of sky_radiance: its offset into
    // the spectral table (-1: none) and the unit vector towards its sun.
    int32_t hosek_wilkie_offset = -1;
    float hosek_wilkie_sun[3] = {0.0f, 0.0f, 1.0f};
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, any length
    bool two_sided = true;
    std::vector<float> albedos;
    std::vector<float> front_reflectance;
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
    // The faces report what they absorb (the multiband radiation field)
    // rather than what they receive (the process drivers' transport).
    bool absorbed = false;
    std::vector<float>* sunlit_fraction = nullptr;  // filled when given
    EnergyBalanceResidentOutputs* resident = nullptr;  // filled instead of host arrays when given
    bool upload_thermal_state = true;  // the scene's temperatures and emissivities
    const Buffer* resident_temperatures = nullptr;
    const Buffer* resident_emissivities = nullptr;
    uint32_t band_offset = 0;  // first band of the dispatch within the scene's band wavelengths
    bool partition = false;
    // A failed path comes back as native_error_flags rather than as the
    // exception every other caller gets.
    bool failure_flags = false;
};

// Whether the dispatch's caller gave face optics (split optics, or albedos in
// the short wave, which reflect no long wave): then they hold for every
// primitive (ENERGY_BALANCE_FACES_CALLER_OPTICS).
inline bool energy_balance_caller_optics(const EnergyBalanceDispatch& dispatch) {
    return !dispatch.front_reflectance.empty() || (dispatch.band_type != 1 && !dispatch.albedos.empty());
}

// The invocations a primitive's samples get: the least power of two that
// covers n_samples, from 1 to ENERGY_BALANCE_GROUP; a workgroup holds
// ENERGY_BALANCE_GROUP / lanes primitives.
uint32_t energy_balance_primitive_lanes(int32_t n_samples);

// How a call's samples are split into dispatches of bounded work, with a
// poll for Ctrl-C between them: ranges of range_primitives primitives, each
// in passes of pass_samples samples (a multiple of its lanes), which carry
// every invocation's sums to the next. A call that fits one dispatch is one
// range of one pass; ranges whose samples fit one dispatch carry nothing.
struct EnergyBalancePasses {
    uint32_t range_primitives = 0;
    uint32_t pass_samples = 0;
};
// The bound: samples (primitives x samples) of one dispatch, and the
// primitives of a range whose samples are split (which keeps lavapipe's
// threads busy while the carried sums stay small); a primitive takes at most
// samples / carry_primitives samples per dispatch.
struct EnergyBalancePassLimits {
    uint64_t samples = uint64_t{1} << 16;
    uint32_t carry_primitives = 64;
};
EnergyBalancePasses energy_balance_passes(uint32_t n_primitives, int32_t n_samples,
                                          EnergyBalancePassLimits limits = {});

// The grid of a dispatch over n_primitives, `lanes` invocations each.
DispatchGrid energy_balance_grid(uint32_t n_primitives, uint32_t lanes);

// The push block of a dispatch over n_primitives (the lanes and the grid's
// x count included) before the scene's words (repetition, heights, media,
// spectral counts).
EnergyBalancePushConstants energy_balance_push(const EnergyBalanceDispatch& dispatch, uint32_t n_primitives);

// One record per primitive (object_normals from triangle_object_normals); the material word is the energy policy in the
// constant program and the closure index otherwise. Throws
// std::runtime_error "Vulkan energy balance primitive references an invalid
// material" for a material id outside the table.
std::vector<EnergyBalancePrimitiveRecord> energy_balance_primitive_records(const std::vector<WorldTriangle>& triangles,
                                                                           const std::vector<Float3>& object_normals,
                                                                           const std::vector<SceneMaterial>& materials,
                                                                           const std::vector<int32_t>& energy_policies,
                                                                           bool constant_program);

// The geometric normal of every triangle in its mesh's own space
// (unnormalised), in primitive order.
std::vector<Float3> triangle_object_normals(const SceneTables& tables);

// The programs' files, by slot; with counting, the benchmarks' variant that
// counts its ray queries (the partition program has none).
enum class EnergyBalanceProgram : uint8_t { radiation, radiation_constant, partition };
const char* energy_balance_program_file(EnergyBalanceProgram program, bool counting = false);

// What the scene manager keeps between energy-balance calls: the layouts,
// the three pipelines, the kept descriptor set, the accumulated times and
// the arrays of the last host-returned dispatch.
struct EnergyBalanceState {
    PipelineFamily family;  // pipelines by EnergyBalanceProgram, null until made
    std::unique_ptr<CallDescriptorSet> set;
    double pipeline_seconds = 0.0;
    double dispatch_seconds = 0.0;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> partitioned_top;
    std::vector<float> partitioned_bottom;
    std::vector<float> partitioned_direct_top;
    std::vector<float> partitioned_direct_bottom;
    std::vector<uint8_t> partition_valid;
    EnergyBalancePassLimits pass_limits;  // tests make them small

    // Destroys the set and the layouts; the pipelines are the context's.
    void release(VkDevice device) noexcept;
};

// The multiband run's record: backend vulkan, workflow radiation_field_process,
// this executor, native, the selection's field-program texts and the two
// accumulated times (seconds).
ExecutionRecord radiation_field_execution(const backend::FieldProgramSelection& selection, double pipeline_seconds,
                                          double dispatch_seconds);

}  // namespace orvik::vulkan
