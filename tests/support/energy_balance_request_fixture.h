// An energy-balance process request over buffers it owns, for the closure
// tests: n leaves of emissivity 0.9 with 600 W m-2 supplied on top and
// 100 W m-2 below, in 290 K air, closed from `initial` K at damping 0.5.
// Tests change the buffers in place (never their sizes) or the request's
// scalars.
#pragma once

#include "physiology/plant_requests.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik::test {

struct EnergyBalanceRequestBuffers {
    std::vector<std::uint8_t> active;
    std::vector<float> initial, emissivity, sidedness, sensible, latent, ground, albedo, top, bottom;
    physiology::EnergyBalanceProcessRequest q;

    explicit EnergyBalanceRequestBuffers(std::size_t n, float initial_k = 280.0f)
        : active(n, 1), initial(n, initial_k), emissivity(n, 0.9f), sidedness(n, 2.0f), sensible(n, 15.0f),
          latent(n, 0.002f), ground(n, 20.0f), albedo(n, 0.2f), top(n, 600.0f), bottom(n, 100.0f) {
        q.n_elements = static_cast<std::int32_t>(n);
        q.active = active;
        q.initial_temperature = initial;
        q.emissivity = emissivity;
        q.sidedness = sidedness;
        q.sensible_derivative = sensible;
        q.latent_coefficient = latent;
        q.ground_heat = ground;
        q.sw_albedo = albedo;
        q.precomputed_shortwave = 1;
        q.absorbed_shortwave_top = top;
        q.absorbed_shortwave_bottom = bottom;
        q.air_temperature = 290.0f;
        q.vapor_pressure = 1000.0f;
        q.sky_lw_radiance = 100.0f;
        q.sw_direct = 800.0f;
        q.sw_diffuse_radiance = 50.0f;
        q.sun_dir[2] = 1.0f;
        q.n_samples = 4;
        q.max_iterations = 50;
        q.convergence_tolerance = 0.01f;
        q.damping = 0.5f;
        q.newton_max_iterations = 50;
        q.newton_tolerance = 1e-3f;
    }
    // The request points into the object itself.
    EnergyBalanceRequestBuffers(const EnergyBalanceRequestBuffers&) = delete;
    EnergyBalanceRequestBuffers& operator=(const EnergyBalanceRequestBuffers&) = delete;
};

}  // namespace orvik::test
