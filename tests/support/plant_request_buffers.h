// Owned arrays behind the plant request views of the tests: fill the
// members, change what a case needs, then take request().
#pragma once

#include "physiology/plant_requests.h"

#include <cstdint>
#include <vector>

namespace orvik::test {

// Two leaves, three bands, with the energy-balance inputs.
struct PhysiologyBuffers {
    std::int32_t n_elements = 2;
    std::int32_t n_bands = 3;
    // The six values are n_elements * n_bands = 2 * 3. Neither count is derived from an array, so
    // a case that changes one must resize apar itself, and a third leaf also needs a third entry
    // in each per-leaf vector below.
    std::vector<float> apar = std::vector<float>(6, 100.0f);
    std::vector<float> temperature{298.0f, 301.0f}, co2{400.0f, 410.0f}, relative_humidity{0.5f, 0.6f},
        vpd{1000.0f, 1200.0f}, pressure{101325.0f, 101325.0f}, wind{1.0f, 2.0f}, vcmax25{60.0f, 50.0f},
        jmax25{120.0f, 100.0f}, rd25{1.0f, 1.0f}, ball_berry_slope{8.0f, 8.0f}, ball_berry_intercept{0.01f, 0.01f},
        quantum_yield{0.01f, 0.01f};
    std::uint8_t dynamic_energy_balance = 1;
    std::uint8_t solve_leaf_temperature = 1;
    std::uint8_t return_photosynthesis = 1;
    std::vector<float> absorbed_shortwave{500.0f, 400.0f}, absorbed_longwave{300.0f, 300.0f},
        air_temperature{298.0f, 298.0f}, vapor_pressure{1500.0f, 1500.0f}, emissivity{0.97f, 0.97f},
        sidedness{2.0f, 2.0f}, leaf_width{0.05f, 0.05f}, stomata_sides{1.0f, 1.0f};
    std::int32_t max_iterations = 50;
    float tolerance = 1e-3f;

    // Counts, flags and limits go in as they stand at the call, so change the members first. Keep
    // the buffers alive and their vectors unresized while the request is in use.
    physiology::PhysiologyRequest request() const {
        // The values are matched by position, so this list must follow the order PhysiologyRequest
        // expects. Swapping two neighbours of one type, such as absorbed_shortwave and
        // absorbed_longwave, would still compile and quietly feed the wrong input.
        return {n_elements,
                n_bands,
                apar,
                temperature,
                co2,
                relative_humidity,
                vpd,
                pressure,
                wind,
                vcmax25,
                jmax25,
                rd25,
                ball_berry_slope,
                ball_berry_intercept,
                quantum_yield,
                dynamic_energy_balance,
                solve_leaf_temperature,
                return_photosynthesis,
                absorbed_shortwave,
                absorbed_longwave,
                air_temperature,
                vapor_pressure,
                emissivity,
                sidedness,
                leaf_width,
                stomata_sides,
                max_iterations,
                tolerance};
    }
};

}  // namespace orvik::test
