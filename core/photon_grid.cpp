/*
 * Settles which ground area a photon run covers and shares its power over, and refuses requests
 * whose grid could not be indexed or whose emission would be undefined. The extent chosen from
 * tile or sensor feeds both the checks and the emission area. The fPAR grid is checked in one
 * call; the irradiance map splits the work into a request check and a scene check, with the extent
 * and emission rules shared by both grids.
 */
#include "core/photon_grid.h"

#include "core/requests/brf.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace orvik {
namespace {

// The largest signed 32-bit value, held in 64 bits so that the divisions below compare without
// narrowing.
constexpr uint64_t kMaxDeviceIndex = 2147483647u;

// NaN and infinity fail the finite test; zero, negative and subnormal sizes fail the comparison.
bool extent_is_normal(PhotonGridExtent extent) {
    const float smallest = std::numeric_limits<float>::min();  // 1.17549435e-38
    return std::isfinite(extent.x) && std::isfinite(extent.y) && extent.x >= smallest && extent.y >= smallest;
}

// prob_sun and band-count checks that both grids share.
void check_emission_arguments(float prob_sun, int32_t num_bands, int32_t scene_bands) {
    // Outside [0, 1] the sun and sky weights (1/p, 1/(1-p)) no longer match
    // how often each source is drawn.
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f)) throw std::invalid_argument("prob_sun must lie in [0, 1]");
    // The spectral tables hold scene_bands values per quantity; another count
    // would read past them or leave bands unfilled.
    if (num_bands != scene_bands) throw std::invalid_argument("num_bands must equal the scene's band count");
}

}  // namespace

// Width and height come from the same source: a tile with only one positive size is ignored
// entirely, not mixed with the sensor's.
PhotonGridExtent photon_grid_extent(const RepetitionSettings& repetition, const SensorDescription& sensor) {
    if (repetition.scene_x_size > 0 && repetition.scene_y_size > 0) {
        return {repetition.scene_x_size, repetition.scene_y_size};
    }
    return {sensor.ortho_width, sensor.ortho_height};
}

// Stricter than the extent's rule: with a repetition count of 0 a tile can still set the grid's
// extent while photons start on the box.
bool photons_wrap_tile(const RepetitionSettings& repetition) {
    return repetition.num_repetitions > 0 && repetition.has_tile();
}

double photon_emission_area(const RepetitionSettings& repetition, PhotonGridExtent extent, const Float3& bounds_min,
                            const Float3& bounds_max) {
    // Widening before multiplying keeps large tiles finite: 1e20 by 1e20 is 1e40, beyond float.
    if (photons_wrap_tile(repetition)) return static_cast<double>(extent.x) * static_cast<double>(extent.y);
    const float dx = bounds_max[0] - bounds_min[0];
    const float dy = bounds_max[1] - bounds_min[1];
    // A box without a footprint (a vertical face alone) takes no light from above.
    return dx > 0.0f && dy > 0.0f ? static_cast<double>(dx) * static_cast<double>(dy) : 0.0;
}

// The limit itself is kept: 2^-32 returns unchanged, 2^-33 returns 0. A NaN would pass through,
// hence the need for a value already checked.
float sun_choice_probability(float prob_sun) { return prob_sun < kSmallestSunProbability ? 0.0f : prob_sun; }

void check_forward_grid_arguments(const ForwardGridArguments& args) {
    if (args.layer_heights.size() < 2) throw std::runtime_error("layer_heights must have at least 2 entries");
    if (args.nx < 1 || args.ny < 1 || args.num_bands < 1) {
        throw std::invalid_argument("fPAR grid dimensions and band count must be positive");
    }
    // At least two heights are known here, so the subtraction cannot wrap and layers is at least
    // 1.
    const uint64_t layers = args.layer_heights.size() - 1;
    const uint64_t columns = static_cast<uint64_t>(args.nx) * static_cast<uint64_t>(args.ny);
    // Each factor is below 2^31 and the running product stays at most 2^31 - 1
    // before the next multiplication, so no step overflows 64 bits.
    if (kMaxDeviceIndex / static_cast<uint64_t>(args.ny) < static_cast<uint64_t>(args.nx) ||
        kMaxDeviceIndex / static_cast<uint64_t>(args.num_bands) < columns ||
        kMaxDeviceIndex / (columns * static_cast<uint64_t>(args.num_bands)) < layers) {
        throw std::overflow_error("fPAR grid element count exceeds signed device index range");
    }
    for (size_t i = 0; i < args.layer_heights.size(); ++i) {
        const float h = args.layer_heights[i];
        // Heights 0, 1, 1 fail at the third entry, since equal boundaries would enclose an empty
        // layer.
        if (!std::isfinite(h) || (i > 0 && !(args.layer_heights[i - 1] < h))) {
            throw std::invalid_argument("layer_heights must be finite and strictly increasing");
        }
    }
    if (args.num_brf_dirs < 0) throw std::invalid_argument("num_brf_dirs must not be negative");
    // The count is known not to be negative by now, so the cast to unsigned cannot wrap.
    if (args.num_brf_dirs > 0 && args.brf_directions.size() < 3 * static_cast<uint64_t>(args.num_brf_dirs)) {
        throw std::invalid_argument("brf_directions must hold 3 values per BRF direction");
    }
    // Called only for the exceptions it throws; the returned direction is dropped.
    for (int32_t k = 0; k < args.num_brf_dirs; ++k) brf_view_direction(args.brf_directions.data() + 3 * k, "");
    check_emission_arguments(args.prob_sun, args.num_bands, args.scene_bands);
    if (!extent_is_normal(args.extent)) {
        throw std::invalid_argument("fPAR grid scene extent must be at least the minimum normalized float");
    }
}

void check_irradiance_map_request(int32_t nx, int32_t ny, int32_t num_bands, int64_t num_photons) {
    if (nx < 1 || ny < 1 || num_bands < 1) {
        throw std::invalid_argument("irradiance-map grid dimensions and band count must be positive");
    }
    const uint64_t columns = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny);
    // Dividing the limit avoids forming an oversized product. For 40000 by 40000 cells the first
    // test passes (53687 is not below 40000), but with 2 bands the second throws, as 1073741823 is
    // below 1600000000.
    if (kMaxDeviceIndex / static_cast<uint64_t>(ny) < static_cast<uint64_t>(nx) ||
        kMaxDeviceIndex / static_cast<uint64_t>(num_bands) < columns) {
        throw std::overflow_error("irradiance-map grid element count exceeds signed device index range");
    }
    if (num_photons < 1) throw std::invalid_argument("Embree flux photon count must be positive");
}

void check_irradiance_map_scene(PhotonGridExtent extent, float prob_sun, int32_t num_bands, int32_t scene_bands) {
    if (!extent_is_normal(extent)) {
        throw std::invalid_argument("irradiance-map scene extent must be at least the minimum normalized float");
    }
    check_emission_arguments(prob_sun, num_bands, scene_bands);
}

}  // namespace orvik
