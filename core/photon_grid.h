// The ground grids of the forward photon tracers: their extent and the
// argument checks that both the fPAR grid and the irradiance map pass
// before anything is allocated or traced.
#pragma once

#include "core/scene/geometry.h"
#include "core/scene/settings.h"

#include <cstdint>
#include <span>

namespace orvik {

// Size of the area a photon grid covers, [0, x) x [0, y), world units.
struct PhotonGridExtent {
    float x = 0;
    float y = 0;
};

// Returns the repetitive tile when both of its sizes are positive, else the
// sensor's orthographic width and height (world units).
PhotonGridExtent photon_grid_extent(const RepetitionSettings& repetition, const SensorDescription& sensor);

// True when photons enter a repeated tile from above and wrap over it: a
// repetition count and both tile sizes positive. Otherwise they start on
// the faces of the scene's box.
bool photons_wrap_tile(const RepetitionSettings& repetition);

// The area whose power a photon run's photons share (area per photon x
// photons), world units squared. Over a repeated tile, the grid's extent
// (the tile). Otherwise the footprint of the scene's box (bounds_min to
// bounds_max), dx dy in single precision as the emission plane takes it:
// the plane weighs each photon by the box's faces over that footprint, so
// the run's power is the light that crosses the box, whatever area the
// sensor frames.
double photon_emission_area(const RepetitionSettings& repetition, PhotonGridExtent extent, const Float3& bounds_min,
                            const Float3& bounds_max);

// --- fPAR grid of the forward tracer ---

// What the forward tracer checks before it allocates a tally.
struct ForwardGridArguments {
    int32_t nx = 0;
    int32_t ny = 0;
    std::span<const float> layer_heights;  // boundaries in z, world units
    int32_t num_bands = 0;
    int32_t scene_bands = 0;                // band count of the scene's spectral tables
    std::span<const float> brf_directions;  // 3 values per direction
    int32_t num_brf_dirs = 0;
    float prob_sun = 1;
    PhotonGridExtent extent;
};

// Checks, in this order, throwing at the first failure:
// fewer than 2 layer heights: std::runtime_error "layer_heights must have at
// least 2 entries"; nx, ny or num_bands below 1: std::invalid_argument "fPAR
// grid dimensions and band count must be positive"; num_bands x ny x nx x
// layers above 2^31 - 1: std::overflow_error "fPAR grid element count exceeds
// signed device index range"; std::invalid_argument for heights that are not
// finite and strictly increasing ("layer_heights must be finite and strictly
// increasing"), a negative num_brf_dirs ("num_brf_dirs must not be
// negative"), fewer than 3 x num_brf_dirs direction values ("brf_directions
// must hold 3 values per BRF direction"), a direction brf_view_direction
// refuses (its messages), prob_sun outside [0, 1] ("prob_sun
// must lie in [0, 1]"), num_bands unlike the scene's ("num_bands must equal
// the scene's band count") and an extent below the smallest normal float
// ("fPAR grid scene extent must be at least the minimum normalized float").
void check_forward_grid_arguments(const ForwardGridArguments& args);

// --- Irradiance map of the flux tracer ---

// Checks the grid and the photon count, in this order: nx, ny or num_bands
// below 1: std::invalid_argument "irradiance-map grid dimensions and band
// count must be positive"; nx x ny x num_bands above 2^31 - 1:
// std::overflow_error "irradiance-map grid element count exceeds signed device
// index range"; num_photons below 1: std::invalid_argument "Embree flux photon
// count must be positive".
void check_irradiance_map_request(int32_t nx, int32_t ny, int32_t num_bands, int64_t num_photons);

// Checks the scene side of a flux run, in this order: an extent component
// that is not finite or below 1.17549435e-38: std::invalid_argument
// "irradiance-map scene extent must be at least the minimum normalized
// float"; then prob_sun and the band count as check_forward_grid_arguments.
void check_irradiance_map_scene(PhotonGridExtent extent, float prob_sun, int32_t num_bands, int32_t scene_bands);

// The smallest non-zero uniform draw (Pcg32::next_float): 2^-32.
inline constexpr float kSmallestSunProbability = 0x1p-32f;

// Returns a checked prob_sun as every module's photons read it: one below
// kSmallestSunProbability is 0. No draw falls below such a probability but
// an exact 0, one in 2^32, whose weight 1 / prob_sun would then be
// astronomically large; a device's single precision flushes a subnormal one
// to 0 besides. So the host's totals and every module's photons agree that
// no photon leaves the sun.
float sun_choice_probability(float prob_sun);

}  // namespace orvik
