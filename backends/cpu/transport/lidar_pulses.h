// The CPU LiDAR kernel: discrete-return point clouds of one return per
// pulse, its first hit or its first interaction in the media (direct mode),
// and full waveforms sampled over the beam
// footprint, turned into points by peak detection (waveform mode).
//
// Workers claim groups of consecutive pulses (run_frame.h) and write only the
// rows of the groups they claimed; a waveform pulse is convolved and its
// returns read on the worker that traced it. The rows are gathered in pulse
// order afterwards (by the same team, after a barrier, when there are many
// pulses), so the result does not depend on the number of workers or on
// scheduling.
//
// In scenes with optical turbid media a waveform sub-ray walks across the
// medium boundaries up to the first surface, collecting per range bin the
// extinction and leaf backscatter of the media it is inside
// (core/transport/lidar_media_sample.h); the echoes follow
// models/lidar_waveform_returns.h.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "backends/cpu/scene/medium_regions.h"
#include "core/shading/scene_trace.h"
#include "core/shading/material_tables.h"
#include "core/device/vec3.h"
#include "core/field_program.h"
#include "core/lidar_result.h"
#include "core/progress_callback.h"
#include "core/transport/lidar_beam_sample.h"
#include "core/transport/lidar_media_sample.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::embree {

using orvik::kLidarRayFar;
using orvik::LidarBeamTrace;

// The shared LiDAR reflectance (core/transport/lidar_beam_sample.h) of a
// hit over a material table.
inline float lidar_surface_reflectance(const MaterialTablesView& view, std::span<const SceneMaterial> materials,
                                       const ClosestHit& hit, Vec3f d, std::int32_t band) {
    const LidarSceneView scene{view, materials.data(), static_cast<std::int32_t>(materials.size())};
    return orvik::lidar_surface_reflectance(scene, hit, d, band);
}

// Returns the reflectance of one side (back_side: the back face) of a
// registered Surface material of model "surface.lambertian",
// "surface.diffuse_transmitter", "surface.rpv" or "surface.water" in band
// `band`; 0 for any other material, an id outside the table, a band the
// scene does not have or an invalid closure.
float evaluate_side_reflectance(const MaterialTablesView& view, std::span<const SceneMaterial> materials,
                                std::int32_t material_id, std::int32_t band, bool back_side);

// Returns the first surface along direction d (unit) from origin, through
// any tracer (embree_tracer.h).
template <class Tracer>
LidarBeamTrace trace_lidar_beam_sample(const SceneTables& tables, const Tracer& tracer, Vec3f origin, Vec3f d) {
    return orvik::trace_lidar_beam_sample(TableTracer<Tracer>{hit_tables(tables), tracer}, origin, d);
}

// Runs a LiDAR acquisition of a checked request over a built scene's tables
// and tracer; `selection` is the field program the gate chose. Pulses are
// read as 3 x num_pulses floats of origins and directions and num_pulses
// emission times (s). request.num_threads <= 0 means
// default_thread_count() workers; progress, when set, is called once at the end with
// (num_pulses, num_pulses, elapsed ms). Prints "LiDAR (CPU): %d pulses, %d
// beam samples, %s mode, %d threads". A transport failure of a waveform
// pulse ends the run with std::runtime_error.
LidarResult run_lidar(const LidarRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                      const backend::FieldProgramSelection& selection, const ProgressCallback& progress);

}  // namespace orvik::embree
