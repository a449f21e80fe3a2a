// Energy that one beam sub-ray of a LiDAR pulse returns into the range bins
// of its waveform: the surface echo of the first hit, attenuated one way by
// the canopy in front of it, and the volume echoes of turbid (leaf) media.
//
// Single scattering only: a volume bin of extinction sigma returns its share
// of the echo integrated over the bin,
//   E w A / r^2 exp(-tau) beta (1 - exp(-sigma dr)) / sigma,
// with tau the optical depth from the sensor up to the bin's near edge
// (media in front of the range window count, though they fill no bin), r the
// range of the bin centre and beta the medium's backscatter coefficient per
// steradian: a bin of any optical thickness returns what the medium in it
// scatters back, beta / sigma for an opaque one; a surface at distance D returns
//   E w A / D^2 H rho_lidar,
// with H = exp(-tau) at the surface and rho_lidar the LiDAR surface
// reflectance (already carrying its 1/pi and incidence cosine). The one-way
// attenuation matches the hotspot: the return path retraces the outgoing one.
// A direct-mode pulse returns one point where it first interacts, so that
// its intensity is, on average over pulses, the waveform's echo energy.
#pragma once

#include "core/device/constants.h"
#include "core/device/host_device.h"

#include <cmath>
#include <cstdint>

namespace orvik {

// Returns the backscatter phase factor of a leaf-angle type for a beam of
// vertical direction component direction_z, with o = min(|z|, 1)^2:
// spherical (0) 1/3, type 1 0.625 o + 0.125, type 2 0.375 - 0.125 o, types
// 3 to 5 0.25 o + 0.25, NaN for any other type (it then adds nothing).
ORVIK_HD inline float lidar_backscatter_phase_factor(std::int32_t leaf_angle_type, float direction_z) {
    const float az = std::fabs(direction_z);
    const float c = az < 1.0f ? az : 1.0f;
    const float o = c * c;
    switch (leaf_angle_type) {
        case 0: return 0.33333334f;
        case 1: return 0.625f * o + 0.125f;
        case 2: return 0.375f - 0.125f * o;
        case 3:
        case 4:
        case 5: return 0.25f * o + 0.25f;
        default: return NAN;
    }
}

// Returns the volume backscatter coefficient (1/(m sr)) of a leaf medium:
// phase factor x leaf area density (m^2/m^3) x mean of the front and back
// leaf reflectances / pi.
ORVIK_HD inline float lidar_volume_backscatter(float phase_factor, float leaf_area_density, float front_reflectance,
                                               float back_reflectance) {
    return phase_factor * leaf_area_density * 0.5f * (front_reflectance + back_reflectance) / kPiF;
}

// Finds the bins whose centres min_range + (j + 0.5) range_resolution lie in
// [a, b) after clamping a and b to [min_range, max_range]. Returns false when
// there is none; else sets *first and *last (inclusive, inside [0, num_bins)).
ORVIK_HD inline bool lidar_segment_bins(float a, float b, float min_range, float max_range, float range_resolution,
                                        std::int32_t num_bins, std::int32_t* first, std::int32_t* last) {
    a = a > min_range ? a : min_range;
    b = b < max_range ? b : max_range;
    if (!(a < b)) return false;
    const float fa = std::ceil((a - min_range) / range_resolution - 0.5f);
    const float fb = std::ceil((b - min_range) / range_resolution - 0.5f) - 1.0f;
    const std::int32_t j0 = fa > 0.0f ? static_cast<std::int32_t>(fa) : 0;
    const std::int32_t j1 = fb < static_cast<float>(num_bins - 1) ? static_cast<std::int32_t>(fb) : num_bins - 1;
    if (j1 < j0) return false;
    *first = j0;
    *last = j1;
    return true;
}

// Adds the active media of the range interval [a, b] (m along the sub-ray)
// to a trace: for every bin of lidar_segment_bins and every active medium m
// (indices into the per-medium tables) with medium_extinction[m] > 0,
// extinction[j] += medium_extinction[m] (1/m) and volume[j][k] +=
// medium_volume[m][k] (1/(m sr)) for each wavelength k. Returns the number of
// bins touched (0 when no medium is active or no bin centre lies inside).
ORVIK_HD inline std::int32_t accumulate_lidar_medium_segment(
    float a, float b, float min_range, float max_range, float range_resolution, std::int32_t num_bins,
    std::int32_t num_wavelengths, const std::int32_t* active_media, std::int32_t active_count,
    const float* medium_extinction, const float* medium_volume, float* extinction, float* volume) {
    if (active_count <= 0) return 0;
    std::int32_t first = 0;
    std::int32_t last = -1;
    if (!lidar_segment_bins(a, b, min_range, max_range, range_resolution, num_bins, &first, &last)) return 0;
    for (std::int32_t n = 0; n < active_count; ++n) {
        const std::int32_t m = active_media[n];
        const float e = medium_extinction[m];
        if (!(e > 0.0f)) continue;
        for (std::int32_t j = first; j <= last; ++j) {
            extinction[j] += e;
            for (std::int32_t k = 0; k < num_wavelengths; ++k) {
                volume[j * num_wavelengths + k] += medium_volume[m * num_wavelengths + k];
            }
        }
    }
    return last - first + 1;
}

// Returns the optical depth that media of summed extinction `extinction`
// (1/m) put in front of the range window along the range interval [a, b]
// (m along the sub-ray): extinction x the length of [a, b] before
// min_range; 0 when none of it lies before min_range or the extinction is
// not positive.
ORVIK_HD inline float lidar_depth_before_window(float extinction, float a, float b, float min_range) {
    const float end = b < min_range ? b : min_range;
    if (!(extinction > 0.0f) || !(end > a)) return 0.0f;
    return extinction * (end - a);
}

// Adds what a sink is handed to r [num_bins][num_wavelengths].
struct LidarBinSink {
    float* r = nullptr;
    std::int32_t num_wavelengths = 0;
    ORVIK_HD void operator()(std::int32_t bin, std::int32_t wavelength, float value) const {
        r[bin * num_wavelengths + wavelength] += value;
    }
};

// Hands the surface echo of a sub-ray to sink(bin, wavelength, value): for a
// hit at distance_m inside [min_range, max_range] and bin k =
// int((distance_m - min_range) / range_resolution) inside the waveform, and
// cos_incidence >= 1e-6, sensor_area / D^2 x sample_energy x reflectance[b]
// x H for bin k and wavelength b where positive. H = exp(-max(0,
// front_depth + sum_{j<k} ext[j] dr + ext[k] dr / 2)) with extinction (1/m
// per bin) and front_depth the optical depth in front of the window
// (lidar_depth_before_window), 1 when extinction is null. Returns the bin,
// or -1 when nothing could be added.
template <class Sink>
ORVIK_HD std::int32_t lidar_surface_return(Sink& sink, std::int32_t num_bins, std::int32_t num_wavelengths,
                                           const float* extinction, float distance_m, float min_range, float max_range,
                                           float range_resolution, float cos_incidence, float sample_energy,
                                           float sensor_area, const float* reflectance, float front_depth = 0.0f) {
    if (!(distance_m >= min_range) || !(distance_m <= max_range)) return -1;
    const float fk = (distance_m - min_range) / range_resolution;
    if (!(fk < static_cast<float>(num_bins))) return -1;
    const std::int32_t k = static_cast<std::int32_t>(fk);
    if (k < 0 || k >= num_bins) return -1;
    float transmittance = 1.0f;
    if (extinction != nullptr) {
        float tau = front_depth + 0.5f * extinction[k] * range_resolution;
        for (std::int32_t j = 0; j < k; ++j) tau += extinction[j] * range_resolution;
        transmittance = std::exp(-(tau > 0.0f ? tau : 0.0f));
    }
    if (!(cos_incidence >= 1e-6f)) return -1;
    const float scale = sensor_area / (distance_m * distance_m) * sample_energy;
    for (std::int32_t b = 0; b < num_wavelengths; ++b) {
        const float v = scale * reflectance[b] * transmittance;
        if (v > 0.0f) sink(k, b, v);
    }
    return k;
}

// lidar_surface_return added into r [num_bins][num_wavelengths].
ORVIK_HD inline std::int32_t add_lidar_surface_return(float* r, std::int32_t num_bins, std::int32_t num_wavelengths,
                                                      const float* extinction, float distance_m, float min_range,
                                                      float max_range, float range_resolution, float cos_incidence,
                                                      float sample_energy, float sensor_area, const float* reflectance,
                                                      float front_depth = 0.0f) {
    LidarBinSink sink{r, num_wavelengths};
    return lidar_surface_return(sink, num_bins, num_wavelengths, extinction, distance_m, min_range, max_range,
                                range_resolution, cos_incidence, sample_energy, sensor_area, reflectance, front_depth);
}

// Returns (1 - exp(-x)) / x, the mean of exp(-t) over t in [0, x], for an
// optical thickness x >= 0 (1 at 0). Below 1/4 a Taylor polynomial, as
// the difference loses bits to cancellation there; 0 for an infinite x.
ORVIK_HD inline float lidar_bin_attenuation(float x) {
    if (x < 0.25f) {
        return 1.0f - x * (1.0f / 2.0f -
                           x * (1.0f / 6.0f -
                                x * (1.0f / 24.0f - x * (1.0f / 120.0f - x * (1.0f / 720.0f - x * (1.0f / 5040.0f))))));
    }
    return (1.0f - std::exp(-x)) / x;
}

// Returns the energy (per unit volume backscatter, 1/(m sr)) that bin j of
// extinction `extinction` (1/m, > 0) returns with optical depth
// `depth_before` in front of it: exp(-depth_before) x
// lidar_bin_attenuation(extinction dr) x sample_energy x sensor_area x dr /
// range_j^2, range_j = max(1e-6, min_range + (j + 0.5) dr).
ORVIK_HD inline float lidar_volume_bin_return(float extinction, float depth_before, std::int32_t bin, float min_range,
                                              float range_resolution, float sample_energy, float sensor_area) {
    const float t = std::exp(-depth_before) * lidar_bin_attenuation(extinction * range_resolution);
    const float centre = (static_cast<float>(bin) + 0.5f) * range_resolution + min_range;
    const float range = centre > 1e-6f ? centre : 1e-6f;
    return t * (sample_energy * sensor_area * range_resolution) / (range * range);
}

// Hands the volume echoes of a sub-ray to sink(bin, wavelength, value), bin
// by bin, from extinction [num_bins] (1/m) and volume backscatter
// [num_bins][num_wavelengths] (1/(m sr)): bin j with ext[j] > 0 gives
// lidar_volume_bin_return x vol[j][b] where positive, its depth in front
// front_depth (the optical depth in front of the window) plus that of the
// bins before j.
template <class Sink>
ORVIK_HD void lidar_volume_returns(Sink& sink, std::int32_t num_bins, std::int32_t num_wavelengths,
                                   const float* extinction, const float* volume, float min_range,
                                   float range_resolution, float sample_energy, float sensor_area,
                                   float front_depth = 0.0f) {
    float tau = front_depth;
    for (std::int32_t j = 0; j < num_bins; ++j) {
        const float e = extinction[j];
        if (e > 0.0f) {
            const float intensity =
                lidar_volume_bin_return(e, tau, j, min_range, range_resolution, sample_energy, sensor_area);
            if (intensity > 0.0f) {
                for (std::int32_t b = 0; b < num_wavelengths; ++b) {
                    const float v = intensity * volume[j * num_wavelengths + b];
                    if (v > 0.0f) sink(j, b, v);
                }
            }
            tau += e * range_resolution;
        }
    }
}

// Returns the distance (m) into a segment of `segment_length` m inside media of
// extinction `extinction` (1/m) at which a direct pulse interacts, the pulse
// having *depth_left of its sampled optical depth still to go; -1 when it
// crosses the segment, *depth_left then less the segment's optical depth.
// Media without extinction leave it unchanged.
ORVIK_HD inline float lidar_direct_interaction_distance(float extinction, float segment_length, float* depth_left) {
    if (!(extinction > 0.0f)) return -1.0f;
    const float x = *depth_left / extinction;
    if (x < segment_length) return x;
    *depth_left -= extinction * segment_length;
    return -1.0f;
}

// Returns the intensity of a direct pulse's return from inside media of
// extinction `extinction` (1/m) and volume backscatter `volume` (1/(m sr)),
// band 0, at `range` m: volume / extinction x pulse_energy x sensor_area /
// range^2. A pulse interacts at depth x with probability density extinction
// x exp(-tau(x)), so the mean over pulses is the volume echo a waveform adds
// up, pulse_energy sensor_area / r^2 exp(-tau) volume dx; 0 without
// extinction or backscatter.
ORVIK_HD inline float lidar_direct_volume_intensity(float volume, float extinction, float range, float pulse_energy,
                                                    float sensor_area) {
    if (!(extinction > 0.0f) || !(volume > 0.0f)) return 0.0f;
    return volume / extinction * pulse_energy * sensor_area / (range * range);
}

// lidar_volume_returns added into r [num_bins][num_wavelengths].
ORVIK_HD inline void add_lidar_volume_returns(float* r, std::int32_t num_bins, std::int32_t num_wavelengths,
                                              const float* extinction, const float* volume, float min_range,
                                              float range_resolution, float sample_energy, float sensor_area,
                                              float front_depth = 0.0f) {
    LidarBinSink sink{r, num_wavelengths};
    lidar_volume_returns(sink, num_bins, num_wavelengths, extinction, volume, min_range, range_resolution,
                         sample_energy, sensor_area, front_depth);
}

}  // namespace orvik
