// One LiDAR waveform sub-ray through a scene with optical turbid media: the
// walk across the medium boundaries up to the first surface, collecting per
// range bin the extinction and leaf backscatter of the media the ray is
// inside, then the surface echo attenuated by them, and by the media before
// the range window, and the volume echoes (models/lidar_waveform_returns.h). A direct-mode pulse walks the same
// media and returns one point, where it first interacts inside them or on
// the first surface it reaches. The CPU backend runs both over Embree, the
// OptiX ray generation over its traces.
//
// Besides the tracer of lidar_beam_sample.h the body reads the media through
// a Media:
//   MediumTableView table() const;
//   float leaf_reflectance(int32_t medium, int32_t band) const;  mean of the two sides
//   RegionStack regions_at(Vec3f o, Vec3f d, float tmin, uint32_t& status) const;
//   int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const;  -1: no medium boundary
// The region query and the boundaries may set failure bits
// (core/transport_failure.h); the sub-ray then adds nothing.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/device/float_bits.h"
#include "core/device/host_device.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/ray_offset.h"
#include "core/device/region_stack.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/shading/free_path.h"
#include "core/shading/pcg32.h"
#include "core/transport/lidar_beam_sample.h"
#include "core/transport_failure.h"
#include "models/lidar_waveform_returns.h"

namespace orvik {

// Most boundary steps of one sub-ray.
inline constexpr std::int32_t kLidarMediaSteps = 128;

// The range bins of one waveform and the media along one sub-ray direction.
struct LidarMediaBins {
    LidarRangeBins range;
    const float* medium_extinction = nullptr;  // per medium, 1/m along the sub-ray
    const float* medium_volume = nullptr;      // per medium and wavelength, 1/(m sr)
    float* extinction = nullptr;               // per bin, written
    float* volume = nullptr;                   // per bin and wavelength, written
};

// The rows one sub-ray works in; each is written before it is read.
struct LidarMediaScratch {
    float* medium_extinction = nullptr;  // per medium
    float* medium_volume = nullptr;      // per medium and wavelength
    float* extinction = nullptr;         // per bin
    float* volume = nullptr;             // per bin and wavelength
    float* reflectance = nullptr;        // per wavelength
};

// Floats of the scratch of one sub-ray, counted in 64 bits.
ORVIK_HD inline std::uint64_t lidar_media_scratch_floats(std::int32_t media, std::int32_t bins,
                                                         std::int32_t wavelengths) {
    const auto w = static_cast<std::uint64_t>(wavelengths);
    return static_cast<std::uint64_t>(media) * (1 + w) + static_cast<std::uint64_t>(bins) * (1 + w) + w;
}

// The scratch rows laid out one after the other from `row`.
ORVIK_HD inline LidarMediaScratch lidar_media_scratch(float* row, std::int32_t media, std::int32_t bins,
                                                      std::int32_t wavelengths) {
    LidarMediaScratch s;
    s.medium_extinction = row;
    s.medium_volume = s.medium_extinction + media;
    s.extinction = s.medium_volume + static_cast<std::int64_t>(media) * wavelengths;
    s.volume = s.extinction + bins;
    s.reflectance = s.volume + static_cast<std::int64_t>(bins) * wavelengths;
    return s;
}

// Extinction (1/m) and volume backscatter (1/(m sr)) of every medium along
// unit direction d; a medium without extinction backscatters nothing.
template <class Media>
ORVIK_HD void lidar_media_coefficients(const Media& media, std::int32_t wavelengths, Vec3f d, float* medium_extinction,
                                       float* medium_volume) {
    const MediumTableView table = media.table();
    for (std::int32_t k = 0; k < table.count; ++k) {
        const OpticalTurbidMediumRecord& record = table.records[k];
        const float ext = optical_turbid_extinction(record, d);
        medium_extinction[k] = ext;
        const float phase = lidar_backscatter_phase_factor(record.leaf_angle_type, d.z);
        for (std::int32_t b = 0; b < wavelengths; ++b) {
            const float rho = media.leaf_reflectance(k, b);
            medium_volume[k * wavelengths + b] =
                ext > 0.0f ? lidar_volume_backscatter(phase, record.leaf_area_density, rho, rho) : 0.0f;
        }
    }
}

// Returns the first surface along d (unit) from origin, at most
// kLidarMediaSteps steps across medium boundaries away, adding the media the
// ray is inside to bins.extinction and bins.volume over the range window and
// their optical depth before it to the trace's front_depth; no surface when
// the walk leaves the window or meets nothing. A failed region
// query, a crossing into a ninth region and a walk out of steps set their
// bits in the trace's status: the echoes they would drop are no result.
template <class Tracer, class Media>
ORVIK_HD LidarBeamTrace trace_lidar_beam_sample_media(const Tracer& tracer, const Media& media, Vec3f origin, Vec3f d,
                                                      const LidarMediaBins& bins) {
    LidarBeamTrace trace;
    medium::RegionStack regions = media.regions_at(origin, d, 0.0f, trace.status);
    if (trace.status != 0) return trace;
    const LidarRangeBins& window = bins.range;
    const auto accumulate = [&](float a, float b) {
        accumulate_lidar_medium_segment(a, b, window.min_range, window.max_range, window.range_resolution,
                                        window.num_bins, window.num_wavelengths, regions.region_ids, regions.depth,
                                        bins.medium_extinction, bins.medium_volume, bins.extinction, bins.volume);
    };
    // Step past each boundary so the next query does not meet it again.
    Vec3f p = origin;
    float s = 0.0f;
    for (std::int32_t step = 0; step < kLidarMediaSteps; ++step) {
        const ClosestHit hit = tracer.closest(p, d, kRayStart, kLidarRayFar);
        if (!hit.hit) break;
        const float t = hit.t;
        if (s < window.min_range) {
            const float extinction = region_stack_extinction(regions.region_ids, regions.depth, media.table(), d);
            trace.front_depth += lidar_depth_before_window(extinction, s, s + t, window.min_range);
        }
        if (window.max_range < s + t) {
            accumulate(s, window.max_range);
            break;
        }
        const std::int32_t medium = media.boundary_medium(hit, trace.status);
        if (medium < 0) {
            accumulate(s, s + t);
            trace.hit = true;
            trace.closest = hit;
            trace.distance_m = s + t;
            break;
        }
        accumulate(s > window.min_range ? s : window.min_range, s + t < window.max_range ? s + t : window.max_range);
        if (cross_boundary(media, regions, medium, hit.instance_index, load_vec3(hit.position), d, trace.status) ==
            medium::RegionCrossingStatus::overflow) {
            trace.status = with_failure(trace.status, TransportFailureCode::active_region_capacity);
            return trace;
        }
        p = load_vec3(hit.position) + d * kRayStepOff;
        s += t + kRayStepOff;
        if (step + 1 == kLidarMediaSteps) {
            trace.status = with_failure(trace.status, TransportFailureCode::boundary_traversal_limit);
        }
    }
    return trace;
}

// Traces one waveform sub-ray of unit direction d through the media and
// hands its echoes to sink(bin, wavelength, value): the surface echo first,
// then the volume echoes. Returns the failure bits of the walk (nothing is
// added then).
template <class Tracer, class Media, class Sink>
ORVIK_HD std::uint32_t add_lidar_media_sub_ray(const LidarSceneView& scene, const Tracer& tracer, const Media& media,
                                               Vec3f origin, Vec3f d, float sample_energy, float sensor_area,
                                               const LidarRangeBins& range, const LidarMediaScratch& scratch,
                                               Sink& sink) {
    const std::int32_t waves = range.num_wavelengths;
    lidar_media_coefficients(media, waves, d, scratch.medium_extinction, scratch.medium_volume);
    for (std::int32_t j = 0; j < range.num_bins; ++j) scratch.extinction[j] = 0.0f;
    const std::int64_t volume_values = static_cast<std::int64_t>(range.num_bins) * waves;
    for (std::int64_t j = 0; j < volume_values; ++j) scratch.volume[j] = 0.0f;
    const LidarMediaBins bins{range, scratch.medium_extinction, scratch.medium_volume, scratch.extinction,
                              scratch.volume};
    const LidarBeamTrace trace = trace_lidar_beam_sample_media(tracer, media, origin, d, bins);
    if (trace.status != 0) return trace.status;
    if (trace.hit) {
        const float c = std::fabs(dot(d, load_vec3(trace.closest.shading_normal)));
        for (std::int32_t b = 0; b < waves; ++b) {
            scratch.reflectance[b] = lidar_surface_reflectance(scene, trace.closest, d, b);
        }
        lidar_surface_return(sink, range.num_bins, waves, scratch.extinction, trace.distance_m, range.min_range,
                             range.max_range, range.range_resolution, c, sample_energy, sensor_area,
                             scratch.reflectance, trace.front_depth);
    }
    lidar_volume_returns(sink, range.num_bins, waves, scratch.extinction, scratch.volume, range.min_range,
                         range.range_resolution, sample_energy, sensor_area, trace.front_depth);
    return 0;
}

// The key word that sets the direct pulses' interaction draws apart from
// any other keyed stream.
inline constexpr std::uint64_t kLidarDirectSequence = 0x4C494441ULL;

// Returns the optical depth at which direct pulse `pulse` (its index in the
// call) interacts in the media, `emission_time_bits` being the bits of its
// emission time (double_bits): an exponential draw from the stream keyed by
// the pulse's emission time and index (a direct pulse traces its beam's axis
// alone). A return depends on the pulse alone, not on the worker or lane
// that traces it; distinct keys draw independent depths, so a survey sent in
// several calls, whose pulses leave at other times, draws independent depths
// in each, and a call repeated draws the same.
ORVIK_HD inline float lidar_direct_optical_depth(std::uint32_t pulse, std::uint64_t emission_time_bits) {
    Pcg32 rng = keyed_stream(emission_time_bits, pulse, kLidarDirectSequence);
    return free_path_distance(rng.next_float(), 1.0f);
}

// The summed extinction (1/m) and band-0 volume backscatter (1/(m sr)) of
// the media a ray is inside, as the waveform adds them into its bins.
struct LidarRegionCoefficients {
    float extinction = 0.0f;
    float volume = 0.0f;
};

// Returns the coefficients of the regions' media along unit direction d; a
// medium without extinction adds nothing, nor a backscatter that is not
// positive (a leaf-angle type without a phase factor).
template <class Media>
ORVIK_HD LidarRegionCoefficients lidar_region_coefficients(const Media& media, const medium::RegionStack& regions,
                                                           Vec3f d) {
    const MediumTableView table = media.table();
    LidarRegionCoefficients c;
    for (std::int32_t n = 0; n < regions.depth; ++n) {
        const std::int32_t m = regions.region_ids[n];
        if (m < 0 || m >= table.count) continue;
        const OpticalTurbidMediumRecord& record = table.records[m];
        const float ext = optical_turbid_extinction(record, d);
        if (!(ext > 0.0f)) continue;
        c.extinction += ext;
        const float rho = media.leaf_reflectance(m, 0);
        const float phase = lidar_backscatter_phase_factor(record.leaf_angle_type, d.z);
        const float volume = lidar_volume_backscatter(phase, record.leaf_area_density, rho, rho);
        if (volume > 0.0f) c.volume += volume;
    }
    return c;
}

// Traces a direct-mode pulse of unit direction d through a scene with
// optical turbid media, across at most kLidarMediaSteps medium boundaries:
// it interacts inside the media once it has crossed `optical_depth`
// (lidar_direct_optical_depth) and returns there with the volume return of
// lidar_direct_volume_intensity, or, crossing them, returns on the first
// surface it reaches as a pulse in a scene without media does. Returns
// whether that point lies in [min_range, max_range]. A failed region query,
// a crossing into a ninth region and a walk out of steps set their bits in
// `status` and return nothing.
template <class Tracer, class Media>
ORVIK_HD bool trace_lidar_direct_pulse_media(const LidarSceneView& scene, const Tracer& tracer, const Media& media,
                                             Vec3f origin, Vec3f d, float optical_depth, float min_range,
                                             float max_range, float pulse_energy, float sensor_area,
                                             LidarDirectReturn& out, std::uint32_t& status) {
    medium::RegionStack regions = media.regions_at(origin, d, 0.0f, status);
    if (status != 0) return false;
    float depth_left = optical_depth;
    // Step past each boundary so the next query does not meet it again.
    Vec3f p = origin;
    for (std::int32_t step = 0; step < kLidarMediaSteps; ++step) {
        const ClosestHit hit = tracer.closest(p, d, kRayStart, kLidarRayFar);
        const LidarRegionCoefficients c = lidar_region_coefficients(media, regions, d);
        const float x = lidar_direct_interaction_distance(c.extinction, hit.hit ? hit.t : kLidarRayFar, &depth_left);
        if (x >= 0.0f) {
            const Vec3f at = p + d * x;
            const float range = length(at - origin);
            if (!(range >= min_range && range <= max_range)) return false;
            out.position[0] = at.x;
            out.position[1] = at.y;
            out.position[2] = at.z;
            out.intensity = lidar_direct_volume_intensity(c.volume, c.extinction, range, pulse_energy, sensor_area);
            out.range = range;
            return true;
        }
        // Past the window nothing further can return.
        if (!hit.hit || !(length(load_vec3(hit.position) - origin) <= max_range)) return false;
        const std::int32_t medium = media.boundary_medium(hit, status);
        if (status != 0) return false;
        if (medium < 0) {
            return lidar_direct_surface_return(scene, hit, origin, d, min_range, max_range, pulse_energy, sensor_area,
                                               out);
        }
        if (cross_boundary(media, regions, medium, hit.instance_index, load_vec3(hit.position), d, status) ==
            medium::RegionCrossingStatus::overflow) {
            status = with_failure(status, TransportFailureCode::active_region_capacity);
            return false;
        }
        p = load_vec3(hit.position) + d * kRayStepOff;
        if (step + 1 == kLidarMediaSteps) {
            status = with_failure(status, TransportFailureCode::boundary_traversal_limit);
        }
    }
    return false;
}

}  // namespace orvik
