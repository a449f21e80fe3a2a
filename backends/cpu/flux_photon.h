// Per-photon body of the flux (irradiance-map) tracer in mesh scenes: the
// photon walk of the forward tracer, recording at every interaction the
// power that arrives (downwelling, in the column of the interaction) and,
// when the photon moves to another column or escapes, the power that leaves
// the previous column (upwelling).
#pragma once

#include "backends/cpu/photon_walk.h"

#include <cstdint>

namespace orvik::embree {

// The column grid of the irradiance map over [0, nx cell_w] x [0, ny cell_h].
struct FluxGrid {
    int32_t nx = 0;
    int32_t ny = 0;
    float cell_w = 0.0f;  // world units
    float cell_h = 0.0f;
};

// Returns the column ix + nx x iy of a point by orvik::uniform_bin_index on
// x and y, or -1 when either has no bin (outside the map by more than
// 2^-20 of its size, or not finite).
int32_t flux_column(const FluxGrid& grid, Vec3f point);

struct FluxPhotonSettings {
    double area_per_photon = 0.0;  // world units squared
    float prob_sun = 1.0f;         // probability of a sun photon (1 without a sky)
    int32_t bands = 0;
    int32_t max_bounces = 0;  // most interactions recorded per photon; 0: all
    int32_t max_depth = 0;    // most interactions
    int32_t rr_depth = 0;     // interactions from which Russian roulette applies
};

// One worker's tallies; a null pointer is an absent tally. Column maps are
// [column][band]; down_direct and down_diffuse exist when the run
// decomposes, the absorption tallies in scenes with optical turbid media.
struct FluxTallies {
    double* down = nullptr;
    double* up = nullptr;
    double* down_direct = nullptr;
    double* down_diffuse = nullptr;
    double* grid = nullptr;          // absorbed power per column
    double* grid_direct = nullptr;   // of sun photons
    double* grid_diffuse = nullptr;  // of sky photons
    double* leaf = nullptr;          // [leaf][band], leaf = leaf_offsets[instance] + primitive
    const int32_t* leaf_offsets = nullptr;
    int64_t total_leaves = 0;
    double* media = nullptr;     // [medium][band]
    double* terrain = nullptr;   // [band], absorbed by instance 0
    double* escaped = nullptr;   // [band]
    double* incident = nullptr;  // [band]
};

// Traces photon `photon` of a scene without optical turbid media. `weights`
// is the caller's scratch of settings.bands values.
void trace_flux_photon_mesh(const PhotonScene& scene, int64_t photon, const FluxGrid& grid,
                            const FluxPhotonSettings& settings, const FluxTallies& tallies, double* weights);

// Traces photon `photon` of a scene with optical turbid media: records
// interactions at surfaces and leaf collisions as the mesh body does, adds
// absorption (instance 0 is the terrain, whatever the column), and counts
// the incident and escaped power. Returns the photon's status word: the
// failure bits of a region query that could not locate the enclosing media
// (the photon then ends), else 0.
uint32_t trace_flux_photon_turbid(const PhotonScene& scene, int64_t photon, const FluxGrid& grid,
                                  const FluxPhotonSettings& settings, const FluxTallies& tallies, double* weights);

}  // namespace orvik::embree
