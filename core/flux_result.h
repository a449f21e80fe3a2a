// What an irradiance-map (flux) run hands back: per-column downwelling and
// upwelling power and, in scenes with optical turbid media, absorption.
// Filled by the CPU and Vulkan flux transports; the binding turns it into
// the result dictionary.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Column maps are [ny][nx][bands], band fastest; values are power (the
// source's spectral unit times area). A vector that the run did not produce
// stays empty.
struct FluxResult {
    std::vector<float> downwelling;          // power arriving at interactions in each column
    std::vector<float> upwelling;            // power leaving each column
    std::vector<float> downwelling_direct;   // part of downwelling carried by sun photons; with decompose
    std::vector<float> downwelling_diffuse;  // part carried by sky photons; with decompose
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t bands = 0;
    ExecutionRecord execution;
    // Produced only in scenes with optical turbid media:
    std::vector<float> grid;          // [ny][nx][bands] absorbed power
    std::vector<float> leaf;          // [triangles in leaf order, then media][bands] absorbed power
    std::vector<float> terrain;       // [bands] absorbed by instance 0
    std::vector<float> escaped;       // [bands]
    std::vector<float> incident;      // [bands]
    std::vector<float> grid_direct;   // layout of grid: sun photons
    std::vector<float> grid_diffuse;  // layout of grid: sky photons
};

}  // namespace orvik
