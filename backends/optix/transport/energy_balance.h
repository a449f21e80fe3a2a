// The energy-balance radiation launches of the Simulator: the single-band
// request and its device result (the launcher is Simulator::
// run_energy_balance_device and its host form run_energy_balance).
#pragma once

#include <cstdint>

#include "backends/optix/optix_api/optix_api.h"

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
};

// Simulator-owned device outputs, valid until the next energy-balance
// launch or the Simulator's destruction.
struct EnergyBalanceDeviceResult {
    CUdeviceptr top = 0;     // f32 per primitive
    CUdeviceptr bottom = 0;  // f32 per primitive; 0 when not two-sided
    std::int32_t n_primitives = 0;
};

}  // namespace orvik::optix
