// The ray generation of the LiDAR modules: launch index (0, pulse) traces
// the pass's beam sub-rays of one pulse, in sample order, with the beam
// bodies the CPU backend runs. Waveform mode adds each sub-ray's echo to the
// pulse's raw waveform, which no other index writes (so its sums do not
// depend on the order the device runs the pulses in), walking the optical
// turbid media in the path's own scratch row when the scene has them; direct
// mode traces the pulse's axis, through the media when the scene has them,
// and appends its return to the direct points, which the host puts in pulse
// order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/backward_raygen.h"
#include "backends/optix/programs/backward_tracer.h"
#include "backends/optix/programs/backward_turbid_media.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/lidar_launch.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"
#include "core/transport/lidar_beam_sample.h"
#include "core/transport/lidar_media_sample.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"  // atomicAdd, atomicOr
#endif

namespace orvik::optix::programs {

// Floats of one direct-mode record: x, y, z, intensity, pulse index, range.
inline constexpr int kLidarDirectHitFloats = 6;

ORVIK_PROGRAM_HELPER Vec3f pulse_vector(const float* values, std::int32_t pulse) {
    const float* v = values + 3 * static_cast<std::int64_t>(pulse);
    return Vec3f{v[0], v[1], v[2]};
}

// The bits of the pulse's emission time, which key its interaction draw
// (lidar_direct_optical_depth); 0 without the times.
ORVIK_PROGRAM_HELPER std::uint64_t pulse_time_bits(const LidarLaunch& launch, std::int32_t pulse) {
    if (launch.pulse_times == 0) return 0;
    return double_bits(reinterpret_cast<const double*>(launch.pulse_times)[pulse]);
}

// Adds a sub-ray's echo to its pulse's block of the raw waveform.
struct LidarWaveformSink {
    float* pulse_bins = nullptr;  // [bins][wavelengths] of the pulse
    std::int32_t num_wavelengths = 0;
    ORVIK_HD void operator()(std::int32_t bin, std::int32_t wavelength, float value) const {
        pulse_bins[static_cast<std::int64_t>(bin) * num_wavelengths + wavelength] += value;
    }
};

// The media of the LiDAR body over the turbid media of the backward body;
// the leaves of a medium reflect the mean of their material's two sides.
struct OptixLidarMedia {
    const OptixTurbidMedia& media;
    LidarSceneView scene;

    ORVIK_HD MediumTableView table() const { return media.tables.media; }
    ORVIK_HD float leaf_reflectance(std::int32_t medium, std::int32_t band) const {
        const std::int32_t material = media.tables.media.records[medium].material_id;
        return 0.5f * (lidar_side_reflectance(scene, material, band, false) +
                       lidar_side_reflectance(scene, material, band, true));
    }
    ORVIK_HD medium::RegionStack regions_at(Vec3f o, Vec3f d, float tmin, std::uint32_t& status) const {
        return media.regions_at(o, d, tmin, status);
    }
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                                  std::uint32_t& status) const {
        media.boundaries_near(position, direction, behind, ahead, out, status);
    }
    ORVIK_HD std::int32_t boundary_medium(const ClosestHit& hit, std::uint32_t& status) const {
        return media.boundary_medium(hit, status);
    }
};

// Beam sample `sample` of pulse `pulse`.
ORVIK_PROGRAM_HELPER void lidar_sub_ray(const LaunchBlock& block, const LidarLaunch& launch, std::int32_t pulse,
                                        std::int32_t sample) {
    SceneLaunchParams scene;
    std::memcpy(&scene, block.bytes + kBlockScene, sizeof scene);
    const BackwardSceneView view = backward_scene_view(scene);
    const LidarSceneView lidar_scene{view.materials, view.material_list, view.material_count};

    const std::int64_t path = static_cast<std::int64_t>(pulse) * launch.beam_samples + sample;
    PathHit local_hit;
    OptixBackwardTracer tracer;
    tracer.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    tracer.slot = launch.hits != 0 && path < launch.paths ? reinterpret_cast<PathHit*>(launch.hits) + path : &local_hit;

    const Vec3f origin = pulse_vector(reinterpret_cast<const float*>(launch.pulse_origins), pulse);
    const Vec3f direction = pulse_vector(reinterpret_cast<const float*>(launch.pulse_directions), pulse);
    if (launch.direct_mode != 0) {
        if (launch.direct_points == 0 || launch.direct_count == 0) return;
        LidarDirectReturn hit;
        bool returned = false;
        if (scene.optical_turbid_medium_count <= 0 || scene.optical_turbid_media == 0) {
            returned = trace_lidar_direct_pulse(lidar_scene, tracer, origin, direction, launch.min_range,
                                                launch.max_range, launch.pulse_energy, launch.sensor_area, hit);
        } else {
            auto* status = reinterpret_cast<std::uint32_t*>(launch.media_status);
            if (status == nullptr) return;
            const OptixTurbidMedia turbid = optix_turbid_media(scene, tracer);
            std::uint32_t failed = 0;
            returned = trace_lidar_direct_pulse_media(
                lidar_scene, tracer, OptixLidarMedia{turbid, lidar_scene}, origin, direction,
                lidar_direct_optical_depth(static_cast<std::uint32_t>(pulse), pulse_time_bits(launch, pulse)),
                launch.min_range, launch.max_range, launch.pulse_energy, launch.sensor_area, hit, failed);
            if (failed != 0) atomicOr(status, failed);
        }
        if (!returned) return;
        const std::int32_t slot = atomicAdd(reinterpret_cast<std::int32_t*>(launch.direct_count), 1);
        if (slot < 0 || slot >= launch.direct_pulses) return;
        float* record = reinterpret_cast<float*>(launch.direct_points) + kLidarDirectHitFloats * std::int64_t{slot};
        record[0] = hit.position[0];
        record[1] = hit.position[1];
        record[2] = hit.position[2];
        record[3] = hit.intensity;
        record[4] = static_cast<float>(pulse);
        record[5] = hit.range;
        return;
    }

    if (launch.raw_waveform == 0 || launch.beam_xy == 0 || launch.beam_weights == 0) return;
    const float* xy = reinterpret_cast<const float*>(launch.beam_xy);
    const float weight = reinterpret_cast<const float*>(launch.beam_weights)[sample];
    const Vec3f d = lidar_sub_ray_direction(make_frame(direction), xy[2 * sample], xy[2 * sample + 1],
                                            std::tan(launch.beam_half_angle_rad));
    const std::int64_t block_values = static_cast<std::int64_t>(launch.num_bins) * launch.num_wavelengths;
    LidarWaveformSink sink{reinterpret_cast<float*>(launch.raw_waveform) + pulse * block_values,
                           launch.num_wavelengths};
    const LidarRangeBins bins{launch.min_range, launch.max_range, launch.range_resolution, launch.num_bins,
                              launch.num_wavelengths};
    const float energy = weight * launch.pulse_energy;
    if (scene.optical_turbid_medium_count <= 0 || scene.optical_turbid_media == 0) {
        add_lidar_mesh_sub_ray(lidar_scene, tracer, origin, d, energy, launch.sensor_area, bins, sink);
        return;
    }
    auto* status = reinterpret_cast<std::uint32_t*>(launch.media_status);
    if (launch.media_scratch == 0 || status == nullptr) return;
    const OptixTurbidMedia turbid = optix_turbid_media(scene, tracer);
    const OptixLidarMedia media{turbid, lidar_scene};
    float* row = reinterpret_cast<float*>(launch.media_scratch) + path * launch.media_scratch_floats;
    const LidarMediaScratch scratch =
        lidar_media_scratch(row, turbid.tables.media.count, launch.num_bins, launch.num_wavelengths);
    const std::uint32_t failed =
        add_lidar_media_sub_ray(lidar_scene, tracer, media, origin, d, energy, launch.sensor_area, bins, scratch, sink);
    if (failed != 0) atomicOr(status, failed);
}

ORVIK_PROGRAM_HELPER void lidar_raygen(const LaunchBlock& block) {
    const LidarLaunch launch = lidar_launch(block);
    const auto pulse = static_cast<std::int32_t>(optixGetLaunchIndex().y);
    if (pulse >= launch.num_pulses || launch.pulse_origins == 0 || launch.pulse_directions == 0) return;
    const std::int32_t end = launch.first_beam_sample + launch.pass_beam_samples;
    for (std::int32_t sample = launch.first_beam_sample; sample < end && sample < launch.beam_samples; ++sample) {
        lidar_sub_ray(block, launch, pulse, sample);
    }
}

}  // namespace orvik::optix::programs
