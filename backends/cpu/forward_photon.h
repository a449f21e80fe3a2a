// Per-photon body of the forward fPAR and BRF tracer in mesh scenes: one
// photon from the sun or the sky through its surface hits until it escapes,
// is ended by Russian roulette or reaches the interaction limit, adding the
// power it deposits to the calling worker's tallies.
//
// Every deposit is factor x weight (x the absorbed or scattered fraction),
// factor being the photon's power factor (area per photon over the chosen
// source's probability), so tallies carry absolute power.
#pragma once

#include "backends/cpu/photon_walk.h"

#include <cstdint>
#include <span>

namespace orvik::embree {

// The layered grid of absorbed power.
struct ForwardGrid {
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t layers = 0;
    float cell_w = 0.0f;  // world units
    float cell_h = 0.0f;
    const float* layer_heights = nullptr;  // layers + 1 increasing boundaries in z
};

// Returns the grid cell ((layer x ny + iy) x nx + ix) of a point: x and y
// truncated to cells and clamped to the edge cells, the layer whose
// [lower, upper) holds z, else layer 0 below the grid and the top layer above
// it (or for a NaN z). -1 only for a grid without cells.
int32_t forward_grid_cell(const ForwardGrid& grid, Vec3f point);

// How one photon is traced.
struct ForwardPhotonSettings {
    double area_per_photon = 0.0;  // world units squared
    float prob_sun = 1.0f;         // probability of a sun photon (1 without a sky)
    int32_t bands = 0;
    int32_t max_depth = 0;  // most surface interactions
    int32_t rr_depth = 0;   // interactions from which Russian roulette applies
    int32_t terrain_instance_id = -1;  // instance whose absorption is terrain; negative: none
    std::span<const float> brf_directions;  // 3 values per direction, pointing away from the surface
    int32_t num_brf_dirs = 0;
};

// The tallies of one worker; a null pointer is an absent tally.
struct ForwardTallies {
    double* grid = nullptr;          // [cell][band]
    double* grid_direct = nullptr;   // [cell][band], sun photons; turbid scenes
    double* grid_diffuse = nullptr;  // [cell][band], sky photons; turbid scenes
    double* media = nullptr;         // [medium][band] absorbed by leaves; turbid scenes
    double* escaped = nullptr;       // [band] leaving the scene; turbid scenes
    double* incident = nullptr;      // [band] emitted; turbid scenes
    double* brf = nullptr;      // [direction][band]
    double* albedo = nullptr;   // [band]: power escaping upwards
    double* terrain = nullptr;  // [band]
    // [leaf][band], leaf = leaf_offsets[instance] + primitive.
    double* leaf = nullptr;
    const int32_t* leaf_offsets = nullptr;
    int64_t total_leaves = 0;
};

// Traces photon `photon` of a scene without optical turbid media. `scratch`
// is the caller's storage of 2 x settings.bands values (the photon's band
// weights, then its absorbed power at a hit). Throws only what the
// scene queries throw.
void trace_forward_photon_mesh(const PhotonScene& scene, int64_t photon, const ForwardGrid& grid,
                               const ForwardPhotonSettings& settings, const ForwardTallies& tallies, double* scratch);

// Traces photon `photon` of a scene with optical turbid media: surfaces as
// the mesh body (absorption also split by source into grid_direct and
// grid_diffuse), leaf collisions inside the media (absorption into the grid
// and the medium's row, then scattering at the leaf), medium boundaries (at
// most 128 crossings) and tile walls; every emitted photon's power counts as
// incident, every escape as escaped. Returns the photon's status word: the
// failure bits of a region query that could not locate the enclosing media
// (the photon then ends), else 0.
uint32_t trace_forward_photon_turbid(const PhotonScene& scene, int64_t photon, const ForwardGrid& grid,
                                     const ForwardPhotonSettings& settings, const ForwardTallies& tallies,
                                     double* scratch);

}  // namespace orvik::embree
