/*
 * Turns away malformed LiDAR requests with exceptions and derives the bin and waveform sizes from
 * well-formed ones. The two-argument check runs the partial checks in a fixed order (pulse times,
 * range window and pulse shape, receiver, beams, counts), so the first fault decides the message.
 * It also reports whether the directions are already unit vectors, and with_unit_directions takes
 * that flag to skip a second scan. The functions keep no state between calls; array lengths and
 * the scene's band count are tested by separate functions that check does not call.
 */
#include "core/lidar_result.h"

#include "core/device/constants.h"
#include "core/require_finite.h"
#include "core/unit_direction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

// The cast restores the type the vector was made with; deleting through void* would be undefined
// and would not run its destructor.
void delete_lidar_floats(void* values) noexcept { delete static_cast<LidarFloats*>(values); }

// Tests origins, then directions, then times, and throws at the first mismatch. Two pulses need 6,
// 6 and 2 values.
void check_lidar_pulse_arrays(std::size_t origins_size, std::size_t directions_size, std::size_t times_size,
                              std::int32_t num_pulses) {
    // A negative count matches no array length (sizes are unsigned).
    const std::int64_t n = num_pulses;
    // The product is formed in 64 bits, since three times a large 32-bit count would overflow:
    // 2147483647 pulses give 6442450941 values.
    const std::int64_t n3 = 3 * n;
    // What a refusal says of the array at fault; SIZE_MAX stands for one that
    // is not flat.
    const auto detail = [](const char* name, std::size_t size, std::int64_t expected) {
        const std::string what = size == static_cast<std::size_t>(-1) ? " is not one-dimensional"
                                                                      : " has " + std::to_string(size) + " values";
        return ": " + std::string(name) + what + ", num_pulses = " + std::to_string(expected);
    };
    const char* kFlat = "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values";
    // The sign test comes before the cast because a negative product would turn into a huge
    // unsigned length. Past this line n is known to be non-negative, which the later casts rely
    // on.
    if (n3 < 0 || origins_size != static_cast<std::uint64_t>(n3)) {
        throw std::invalid_argument(kFlat + detail("pulse_origins", origins_size, n));
    }
    if (directions_size != static_cast<std::uint64_t>(n3)) {
        throw std::invalid_argument(kFlat + detail("pulse_directions", directions_size, n));
    }
    if (times_size != static_cast<std::uint64_t>(n)) {
        throw std::invalid_argument("pulse_times must have num_pulses values" + detail("pulse_times", times_size, n));
    }
}

std::int32_t lidar_num_bins(float range_resolution, float min_range, float max_range) {
    // A zero, negative or NaN bin width makes the bin count undefined.
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) {
        throw std::invalid_argument("LiDAR range_resolution must be positive and finite");
    }
    if (!std::isfinite(min_range) || !std::isfinite(max_range)) {
        throw std::invalid_argument("LiDAR min_range and max_range must be finite");
    }
    // Equal bounds are refused too, so the window has a positive width.
    if (!(max_range > min_range)) {
        throw std::invalid_argument("LiDAR max_range must be greater than min_range");
    }
    // With the window 0 to 100 and a resolution of 0.15 the quotient is about 666.7, which gives
    // 667 bins. A difference that overflows to infinity is caught by the negated comparison below.
    const float bins = (max_range - min_range) / range_resolution;
    // Checked before the conversion: a float beyond the int range would make
    // it undefined.
    if (!(bins < 2147483647.0f)) {
        throw std::invalid_argument("LiDAR range bin count exceeds native device indexing");
    }
    // The added bin covers the truncated remainder, and a window that divides evenly still gets
    // it: 0 to 10 at 1 gives 11 bins. The sum fits, because the limit above rounds to 2^31 as a
    // float and the next float below it is 2147483520.
    return static_cast<std::int32_t>(bins) + 1;
}

std::int32_t check_lidar_run_parameters(float range_resolution, float min_range, float max_range,
                                        std::int32_t num_wavelengths, float pulse_fwhm_ns) {
    const std::int32_t num_bins = lidar_num_bins(range_resolution, min_range, max_range);
    // A zero width makes every tap of the pulse kernel non-finite.
    if (!(pulse_fwhm_ns > 0.0f) || !std::isfinite(pulse_fwhm_ns)) {
        throw std::invalid_argument("LiDAR pulse_fwhm_ns must be positive and finite");
    }
    if (num_wavelengths < 1) throw std::invalid_argument("LiDAR num_wavelengths must be positive");
    return num_bins;
}

std::size_t lidar_waveform_size(std::int32_t num_pulses, std::int32_t num_bins, std::int32_t num_wavelengths) {
    // A negative count must be stopped before the casts below, which would make it a huge size.
    if (num_pulses < 0 || num_bins < 0 || num_wavelengths < 0) {
        throw std::invalid_argument("LiDAR waveform dimensions must not be negative");
    }
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    const auto p = static_cast<std::size_t>(num_pulses);
    const auto b = static_cast<std::size_t>(num_bins);
    const auto w = static_cast<std::size_t>(num_wavelengths);
    // Dividing the maximum tests the product without forming it, and the zero test keeps the
    // divisor valid. The next line may then multiply p by b, as that product is known to fit.
    if (b != 0 && p > max / b) throw std::overflow_error("LiDAR waveform size overflows size_t");
    if (w != 0 && p * b > max / w) throw std::overflow_error("LiDAR waveform size overflows size_t");
    return p * b * w;
}

void check_lidar_receiver(float pulse_energy, float sensor_area, float peak_threshold) {
    // An infinite factor makes every return infinite, or NaN where it meets a zero.
    const auto scale = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    // Zero passes for both factors; NaN fails the finiteness test.
    if (!scale(pulse_energy) || !scale(sensor_area)) {
        throw std::invalid_argument("LiDAR pulse_energy and sensor_area must be finite and not negative");
    }
    // No waveform value lies above a NaN or infinite threshold.
    if (!scale(peak_threshold)) throw std::invalid_argument("LiDAR peak_threshold must be finite and not negative");
}

bool check_lidar_beams(std::span<const float> origins, std::span<const float> directions, float beam_half_angle_rad) {
    require_finite(origins, "pulse_origins");
    const bool unit = require_normalisable_directions(directions, "pulse_directions");
    if (!std::isfinite(beam_half_angle_rad)) throw std::invalid_argument("LiDAR beam_half_angle_rad must be finite");
    // The footprint's sub-rays lean by tan(half angle): a negative one mirrors
    // the beam, one at or past pi/2 turns it back.
    if (!(beam_half_angle_rad >= 0.0f && beam_half_angle_rad < kHalfPiF)) {
        throw std::invalid_argument("LiDAR beam_half_angle_rad must lie in [0, pi/2)");
    }
    return unit;
}

void check_lidar_counts(std::int32_t beam_samples_per_dim, std::int32_t max_returns_per_pulse, bool direct_mode) {
    // Direct mode accepts even zero or negative counts here.
    if (direct_mode) return;
    if (beam_samples_per_dim < 1) throw std::invalid_argument("LiDAR beam_samples_per_dim must be positive");
    if (max_returns_per_pulse < 1) throw std::invalid_argument("LiDAR max_returns_per_pulse must be positive");
}

void check_lidar_wavelength_count(std::int32_t num_wavelengths, std::int32_t scene_bands) {
    // Equality is allowed: 3 wavelengths pass with 3 bands, 4 do not.
    if (num_wavelengths > scene_bands) {
        throw std::invalid_argument("LiDAR num_wavelengths (" + std::to_string(num_wavelengths) +
                                    ") exceeds the scene's band count (" + std::to_string(scene_bands) + ")");
    }
}

LidarRequest with_unit_directions(const LidarRequest& request, std::vector<float>& storage, bool directions_unit) {
    if (directions_unit) return request;
    // A negative count is clamped to zero, as its cast would otherwise describe an enormous span.
    const auto values = static_cast<std::size_t>(std::max(request.num_pulses, 0)) * 3;
    storage = unit_directions({request.pulse_directions, values}, "pulse_directions");
    LidarRequest unit = request;
    // The returned request borrows the buffer of storage, so storage must outlive it and stay
    // unmodified while it is in use. Empty storage leaves the caller's pointer in place.
    if (!storage.empty()) unit.pulse_directions = storage.data();
    return unit;
}

std::int32_t check(const LidarRequest& request, bool& directions_unit) {
    // This has to run first: it refuses a request without pulses, so the cast of num_pulses below
    // starts from a positive count.
    integrator::validate_transient_pulse_times(request.pulse_times, request.num_pulses);
    const std::int32_t num_bins = check_lidar_run_parameters(
        request.range_resolution, request.min_range, request.max_range, request.num_wavelengths, request.pulse_fwhm_ns);
    check_lidar_receiver(request.pulse_energy, request.sensor_area, request.peak_threshold);
    const auto values = static_cast<std::size_t>(request.num_pulses) * 3;
    directions_unit = check_lidar_beams({request.pulse_origins, values}, {request.pulse_directions, values},
                                        request.beam_half_angle_rad);
    check_lidar_counts(request.beam_samples_per_dim, request.max_returns_per_pulse, request.direct_mode);
    return num_bins;
}

std::int32_t check(const LidarRequest& request) {
    // The flag is needed only to call the other overload and is dropped.
    bool directions_unit = false;
    return check(request, directions_unit);
}

}  // namespace orvik
