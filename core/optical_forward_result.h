// What a forward (photon) optical run hands back: absorbed power on a
// layered grid, per leaf, on the terrain, BRF and albedo. Shared by every
// backend; the binding turns it into the result dictionary.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Filled by a backend's forward transport. Every value is absorbed (or, for
// brf and albedo, reflected) power: the source's spectral unit times area.
// A vector that the run did not produce stays empty.
struct OpticalForwardResult {
    std::vector<float> grid;          // [layers][ny][nx][bands]
    std::vector<float> leaf;          // [triangles in leaf order, then media][bands]
    std::vector<float> brf;           // [direction][bands]: power scattered towards each direction
    std::vector<float> albedo;        // [bands]: power escaping upwards
    std::vector<float> terrain;       // [bands]: power absorbed by the terrain instance
    std::vector<float> escaped;       // [bands]: power leaving the scene (turbid scenes)
    std::vector<float> incident;      // [bands]: power emitted into the scene (turbid scenes)
    std::vector<float> grid_direct;   // layout of grid: the part carried by sun photons
    std::vector<float> grid_diffuse;  // layout of grid: the part carried by sky photons
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t layers = 0;  // layer boundaries minus one
    int32_t bands = 0;
    ExecutionRecord execution;
};

}  // namespace orvik
