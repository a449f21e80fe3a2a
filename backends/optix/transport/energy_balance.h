// The energy-balance radiation launches of the Simulator: the single-band
// request and its device result (the launcher is Simulator::
// run_energy_balance_device and its host form run_energy_balance).
#pragma once

#include <cstdint>

#include "backends/optix/optix_api/optix_api.h"
#include "core/execution_record.h"
#include "core/field_program.h"

namespace orvik::optix {

// One shortwave or longwave band with scalar sun and sky inputs.
struct EnergyBalanceLaunchParams {
    std::int32_t band_type = 0;  // 0 shortwave, 1 longwave
    std::int32_t n_samples = 0;  // per primitive
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};
    std::uint8_t two_sided = 1;
    const float* sw_albedos = nullptr;  // host, one per primitive, or null
    std::int32_t sw_albedos_count = 0;
    // Longwave: the caller's device array of one reflectance per primitive
    // (1 - emissivity of a grey surface), passed on over up to lw_max_depth
    // surfaces; 0 for the first surface's emission alone.
    CUdeviceptr lw_reflectance = 0;
    std::int32_t lw_max_depth = 1;
};

// Simulator-owned device outputs, valid until the next energy-balance
// launch or the Simulator's destruction.
struct EnergyBalanceDeviceResult {
    CUdeviceptr top = 0;     // f32 per primitive
    CUdeviceptr bottom = 0;  // f32 per primitive; 0 when not two-sided
    std::int32_t n_primitives = 0;
};

// Many bands at once; per-band arrays hold n_bands values, per-band
// per-primitive arrays n_bands x n_primitives (band-major). Null: not given.
struct MultibandEnergyBalanceRequest {
    std::int32_t n_bands = 0;
    std::int32_t n_samples = 0;  // per primitive
    std::int32_t max_depth = 0;
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};
    std::uint8_t two_sided = 1;
    const float* sun_irradiance = nullptr;  // null: zeros
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32
    std::int32_t sky_directional_count = 0;
    const float* sw_albedos = nullptr;
    std::int32_t sw_albedos_count = 0;
    const float* sw_reflectance = nullptr;  // the split optics: all three or none
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    std::int32_t split_count = 0;
    std::int32_t band_offset = 0;  // the first band of the request within the caller's bands
};

// The directional sky table that the multiband launch keeps and the leaf
// launch shares: its slot among the Simulator's multiband buffers and the
// slot of its value count.
inline constexpr int kSharedDirectionalSkyBuffer = 11;
inline constexpr int kSharedDirectionalSkyCount = 3;

// Executor of the multiband launch.
inline constexpr char kRadiationFieldExecutorOptix[] = "optix.cuda.radiation_field_process";

// The record of a multiband launch: backend optix, workflow
// radiation_field_process, the key that served it and the two times.
ExecutionRecord radiation_field_execution(const backend::FieldProgramSelection& selection, double pipeline_seconds,
                                          double dispatch_seconds);

}  // namespace orvik::optix
