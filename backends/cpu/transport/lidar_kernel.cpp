#include "backends/cpu/transport/lidar_pulses.h"

#include "backends/cpu/runtime/kernel_results.h"
#include "backends/cpu/runtime/run_frame.h"
#include "core/runtime/stopwatch.h"
#include "core/shading/scene_trace.h"
#include "backends/cpu/scene/scene_shading_views.h"
#include "core/shading/frame.h"
#include "core/shading/material_closure.h"
#include "core/shading/surface_lobes.h"
#include "core/checked_size.h"
#include "core/device/constants.h"
#include "core/device/float_bits.h"
#include "core/optical_backward_result.h"
#include "core/transport_failure.h"
#include "models/lidar_beam_footprint.h"
#include "models/lidar_waveform.h"
#include "models/lidar_waveform_returns.h"

#include <algorithm>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvik::embree {

namespace {

// Returns of each group of pulses; every count is written by the worker that
// traced the group, so none is set beforehand.
using LidarCount = std::int32_t;
using LidarCounts = std::vector<LidarCount, UninitialisedAllocator<LidarCount>>;

Vec3f pulse_vector(const float* values, std::int32_t i) {
    return Vec3f{values[3 * i], values[3 * i + 1], values[3 * i + 2]};
}

// Everything the workers read; shared by reference, never written.
struct LidarRun {
    const SceneTables* tables;
    EmbreeTracer tracer;
    MaterialTablesView materials;
    std::span<const SceneMaterial> material_table;
    const float* origins;
    const float* directions;
    const double* times;  // emission time of each pulse, s
    std::int32_t num_pulses;
    float beam_tan_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    std::int32_t num_bins;
    std::int32_t num_wavelengths;
    const LidarBeamFootprint* footprint;
    // Optical turbid media (none: num_media 0).
    std::int32_t num_media = 0;
    const MediumBoundaryScene* boundaries = nullptr;
    const float* leaf_reflectance = nullptr;  // per medium and wavelength: (front + back) / 2
    LidarSceneView scene{};
    HitTables hits{};

    TableTracer<EmbreeTracer> table_tracer() const { return {hits, tracer}; }
};

// The media of the shared waveform body (core/transport/lidar_media_sample.h)
// over the run's Embree scene.
struct EmbreeLidarMedia {
    const LidarRun& run;

    MediumTableView table() const { return MediumTableView{run.tables->media, run.num_media}; }
    float leaf_reflectance(std::int32_t medium, std::int32_t band) const {
        return run.leaf_reflectance[medium * run.num_wavelengths + band];
    }
    RegionStack regions_at(Vec3f o, Vec3f d, float tmin, std::uint32_t& status) const {
        return query_active_regions(*run.boundaries, o, d, tmin, status);
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         std::uint32_t&) const {
        embree::boundaries_near(*run.boundaries, position, direction, behind, ahead, out);
    }
    // A material whose medium lies outside the table bounds nothing here.
    std::int32_t boundary_medium(const ClosestHit& hit, std::uint32_t&) const {
        return run.tracer.boundary_medium_of_material(hit.material_id);
    }
};

// Direct mode through a scene without media (trace_lidar_direct_pulse): the
// return of the first hit along d from o. A hit outside the range window
// reads nothing more; of the others, the point, material and normals are all
// that the reflectance of a surface resolved for the run reads, and the full
// record is made only for the rest (it was a tenth of a pulse's time).
bool trace_direct_surface(const LidarRun& run, Vec3f o, Vec3f d, LidarDirectReturn& out) {
    const TracedHit traced = trace_hit(run.tracer, o, d, kRayStart, kLidarRayFar, false);
    if (traced.missed()) return false;
    const auto reflectance = [&] {
        const InstanceRecord* instance = hit_instance(run.hits, traced.hit);
        const std::int32_t material = instance != nullptr ? instance->material_id : -1;
        // The reflectance reads |d . shading normal| alone: the normals need
        // not face the ray.
        const HitNormals normals = hit_normals_as_given(run.hits, instance, traced.hit, d);
        if (lidar_reflectance_reads_closure(run.scene, material, normals.back_face, 0)) {
            return lidar_surface_reflectance(run.scene, traced.expand(run.hits), d, 0);
        }
        return lidar_resolved_reflectance(run.scene, material, normals.back_face, normals.shading, d, 0);
    };
    return lidar_direct_return(hit_position(traced.hit, traced.start(), d), o, run.min_range, run.max_range,
                               run.pulse_energy, run.sensor_area, reflectance, out);
}

// Direct mode: the return of pulse i (its first hit, or where it interacts
// in the media), if inside the range window, into its point row; returns
// whether there is a return. A failed media walk sets its bits in status.
bool trace_direct_pulse(const LidarRun& run, std::int32_t i, float* row, std::uint32_t& status) {
    LidarDirectReturn hit;
    const Vec3f o = pulse_vector(run.origins, i);
    const Vec3f d = pulse_vector(run.directions, i);
    const bool returned =
        run.num_media == 0 ? trace_direct_surface(run, o, d, hit)
                           : trace_lidar_direct_pulse_media(
                                 run.scene, run.table_tracer(), EmbreeLidarMedia{run}, o, d,
                                 lidar_direct_optical_depth(static_cast<std::uint32_t>(i), double_bits(run.times[i])),
                                 run.min_range, run.max_range, run.pulse_energy, run.sensor_area, hit, status);
    if (!returned) return false;
    set_lidar_point(row, hit.position[0], hit.position[1], hit.position[2], hit.intensity, hit.range,
                    static_cast<float>(i));
    return true;
}

// Waveform mode: the returns of every footprint sub-ray of pulse i, added
// into its block r [num_bins][num_wavelengths] (zero on entry). Returns the
// status word of the pulse: the first failed sub-ray ends it.
uint32_t trace_waveform_pulse(const LidarRun& run, std::int32_t i, float* r, const LidarMediaScratch& media) {
    const Vec3f o = pulse_vector(run.origins, i);
    const ShadingFrame frame = make_frame(pulse_vector(run.directions, i));
    const std::size_t samples = run.footprint->weights.size();
    const LidarRangeBins bins{run.min_range, run.max_range, run.range_resolution, run.num_bins, run.num_wavelengths};
    LidarBinSink add{r, run.num_wavelengths};
    for (std::size_t s = 0; s < samples; ++s) {
        // A fine beam is seconds of one worker's work: a run that is ending
        // (Ctrl-C) throws the pulse away.
        if (s % 256 == 255 && run_stop_requested()) return 0;
        const float dx = run.footprint->xy[2 * s];
        const float dy = run.footprint->xy[2 * s + 1];
        const float w = run.footprint->weights[s];
        const float s_tan = run.beam_tan_half_angle;
        const Vec3f d = lidar_sub_ray_direction(frame, dx, dy, s_tan);
        const float energy = w * run.pulse_energy;
        if (run.num_media == 0) {
            add_lidar_mesh_sub_ray(run.scene, run.table_tracer(), o, d, energy, run.sensor_area, bins, add);
            continue;
        }
        const std::uint32_t status = add_lidar_media_sub_ray(run.scene, run.table_tracer(), EmbreeLidarMedia{run}, o, d,
                                                             energy, run.sensor_area, bins, media, add);
        if (status != 0) return status;
    }
    return 0;
}

// Asks the kernel to back the untouched buffer [data, data + bytes) with huge
// pages where it can: the first writes of a large output then take a few
// faults instead of one per 4 KiB page, and those faults made the workers
// wait on each other.
void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    // Advice only: a kernel without huge pages leaves the buffer as it is.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The returns of the traced pulses, in groups of consecutive pulses: group g
// packs its counts[g] rows at the start of its `stride` floats of rows. Once
// every group is traced, the offsets of the chunks of groups are made, then
// each chunk is copied into result.points in pulse order and its timeline
// summarised: for a million pulses the copy and the summary were a fifth of
// a run on one thread.
class LidarGather {
public:
    LidarGather(const float* rows, std::size_t stride, const LidarCount* counts, std::int64_t groups,
                std::int64_t chunks)
        : rows_(rows), stride_(stride), counts_(counts), groups_(groups), chunk_groups_((groups + chunks - 1) / chunks),
          offsets_(static_cast<std::size_t>(chunks) + 1, 0), summaries_(static_cast<std::size_t>(chunks)) {}

    std::int64_t chunks() const { return static_cast<std::int64_t>(summaries_.size()); }

    // Sizes the points of result for the counts of every group.
    void size_points(LidarResult& result) {
        for (std::int64_t c = 0; c < chunks(); ++c) {
            std::size_t n = 0;
            for (std::int64_t g = first_group(c); g < last_group(c); ++g) n += static_cast<std::size_t>(counts_[g]);
            offsets_[static_cast<std::size_t>(c) + 1] = offsets_[static_cast<std::size_t>(c)] + n;
        }
        result.points.resize(offsets_.back() * kLidarReturnColumns);
        prefer_huge_pages(result.points.data(), result.points.size() * sizeof(float));
        result.num_returns = static_cast<std::int32_t>(offsets_.back());
    }

    // Copies and summarises chunk c, once the points are sized. The pulse
    // times were checked with the request.
    void copy_chunk(std::int64_t c, const double* pulse_times, std::int32_t num_pulses, LidarResult& result) {
        float* const chunk_out = result.points.data() + offsets_[static_cast<std::size_t>(c)] * kLidarReturnColumns;
        float* out = chunk_out;
        for (std::int64_t g = first_group(c); g < last_group(c); ++g) {
            const std::size_t values = static_cast<std::size_t>(counts_[g]) * kLidarReturnColumns;
            std::copy_n(rows_ + static_cast<std::size_t>(g) * stride_, values, out);
            out += values;
        }
        summaries_[static_cast<std::size_t>(c)] = integrator::summarize_transient_returns(
            {chunk_out, static_cast<std::size_t>(out - chunk_out)}, pulse_times, static_cast<int>(num_pulses));
    }

    // The timeline of every chunk together.
    TransientTimelineSummary timeline() const {
        TransientTimelineSummary timeline;
        for (const TransientTimelineSummary& s : summaries_) {
            timeline = integrator::merge_transient_timeline_summaries(timeline, s);
        }
        return timeline;
    }

private:
    std::int64_t first_group(std::int64_t c) const { return std::min(groups_, c * chunk_groups_); }
    std::int64_t last_group(std::int64_t c) const { return std::min(groups_, (c + 1) * chunk_groups_); }

    const float* rows_;
    std::size_t stride_;
    const LidarCount* counts_;
    std::int64_t groups_;
    std::int64_t chunk_groups_;
    std::vector<std::size_t> offsets_;
    std::vector<TransientTimelineSummary> summaries_;
};

}  // namespace

float evaluate_side_reflectance(const MaterialTablesView& view, std::span<const SceneMaterial> materials,
                                std::int32_t material_id, std::int32_t band, bool back_side) {
    const LidarSceneView scene{view, materials.data(), static_cast<std::int32_t>(materials.size())};
    return lidar_side_reflectance(scene, material_id, band, back_side);
}

LidarResult run_lidar(const LidarRequest& request, const SceneTables& tables, const EmbreeTracer& tracer,
                      const backend::FieldProgramSelection& selection, const ProgressCallback& progress) {
    const float* pulse_origins = request.pulse_origins;
    const float* pulse_directions = request.pulse_directions;
    const double* pulse_times = request.pulse_times;
    const std::int32_t num_pulses = request.num_pulses;
    const std::int32_t num_wavelengths = request.num_wavelengths;
    const float range_resolution = request.range_resolution;
    const float min_range = request.min_range;
    const float max_range = request.max_range;
    const bool direct_mode = request.direct_mode;
    const std::int32_t num_bins = lidar_num_bins(range_resolution, min_range, max_range);

    const LidarBeamFootprint footprint = make_lidar_beam_footprint(request.beam_samples_per_dim, direct_mode);
    const LidarPulseKernel pulse_kernel = make_lidar_pulse_kernel(request.pulse_fwhm_ns, range_resolution);
    const std::size_t waveform_size = direct_mode ? 0 : lidar_waveform_size(num_pulses, num_bins, num_wavelengths);
    // A bin width far below the range's own scale asks for billions of bins
    // per pulse: refused before the allocation instead of exhausting memory.
    check_native_device_indexing(waveform_size, "LiDAR waveform element count");
    const unsigned workers = run_worker_count(request.num_threads, std::numeric_limits<std::int64_t>::max());
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(footprint.weights.size()), direct_mode ? "direct" : "waveform",
                static_cast<int>(workers));
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    LidarResult result;
    result.num_bins = num_bins;
    result.execution = native_execution_record(
        kNativeBackendEmbree, direct_mode ? kNativeWorkflowLidarPointCloud : kNativeWorkflowLidarWaveform,
        direct_mode ? "embree.cpu.lidar_point_cloud" : "embree.cpu.lidar_waveform", &selection, 0.0);
    ExecutionRecord& record = result.execution;

    LidarRun run{&tables,
                 tracer,
                 material_tables_view(tables),
                 {tables.materials, static_cast<std::size_t>(tables.material_count)},
                 pulse_origins,
                 pulse_directions,
                 pulse_times,
                 num_pulses,
                 std::tan(request.beam_half_angle_rad),
                 request.pulse_energy,
                 request.sensor_area,
                 range_resolution,
                 min_range,
                 max_range,
                 num_bins,
                 num_wavelengths,
                 &footprint};
    run.scene = LidarSceneView{run.materials, tables.materials, tables.material_count};
    run.hits = hit_tables(tables);

    // Media of the scene: boundary view and the leaf reflectance of each
    // medium's material per wavelength (the mean of its two sides).
    std::vector<float> leaf_reflectance;
    MediumBoundaryScene boundaries;
    if (tables.medium_count > 0) {
        boundaries = medium_boundary_scene(tables, run.tracer.scene);
        leaf_reflectance.assign(static_cast<std::size_t>(tables.medium_count) * num_wavelengths, 0.0f);
        for (std::int32_t k = 0; k < tables.medium_count; ++k) {
            const std::int32_t material = tables.media[k].material_id;
            for (std::int32_t b = 0; b < num_wavelengths; ++b) {
                const float front = evaluate_side_reflectance(run.materials, run.material_table, material, b, false);
                const float back = evaluate_side_reflectance(run.materials, run.material_table, material, b, true);
                leaf_reflectance[static_cast<std::size_t>(k) * num_wavelengths + b] = 0.5f * (front + back);
            }
        }
        run.num_media = tables.medium_count;
        run.boundaries = &boundaries;
        run.leaf_reflectance = leaf_reflectance.data();
    }

    // Workers claim groups of consecutive pulses and pack the returns of a
    // group at the start of its rows: direct-mode groups of up to 256 pulses
    // (claims of single rays would have the workers queue on the claim
    // counter), waveform groups of up to a cache line of floats, each pulse
    // traced, convolved into its own waveform block and its returns read
    // while the block is at hand. Nothing is zeroed beforehand: each block is
    // first written by the worker that claimed it. The returns are gathered
    // once every group is traced.
    result.waveform.resize(waveform_size);
    prefer_huge_pages(result.waveform.data(), result.waveform.size() * sizeof(float));
    const std::size_t block = static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(num_wavelengths);
    const std::int64_t group_pulses =
        direct_mode ? std::clamp<std::int64_t>(num_pulses / (8 * static_cast<std::int64_t>(workers)), 1, 256)
                    : claimed_float_block(num_pulses, workers);
    const std::int64_t groups = (num_pulses + group_pulses - 1) / group_pulses;
    const std::int32_t slots = direct_mode ? 1 : lidar_return_slots(num_bins, request.max_returns_per_pulse);
    const std::size_t group_values = static_cast<std::size_t>(group_pulses * slots) * kLidarReturnColumns;
    LidarWaveform return_rows(static_cast<std::size_t>(groups) * group_values);
    prefer_huge_pages(return_rows.data(), return_rows.size() * sizeof(float));
    LidarCounts return_counts(static_cast<std::size_t>(groups));
    // The team gathers only many pulses: for a few thousand, waking it after
    // the barrier costs more than the copy on this thread.
    constexpr std::int64_t kTeamGatherPulses = 1 << 16;
    const bool team_gather = num_pulses >= kTeamGatherPulses;
    LidarGather gather(
        return_rows.data(), group_values, return_counts.data(), groups,
        team_gather ? std::max<std::int64_t>(1, std::min<std::int64_t>(8 * std::int64_t{workers}, groups)) : 1);

    // Scratch of each worker: the reflectance per wavelength and the echoes
    // of the pulse being traced, before the convolution.
    WorkerRows<float> reflectance(workers, num_wavelengths);
    WorkerRows<float> echo_rows(direct_mode ? 0 : workers, static_cast<std::int64_t>(block));
    // The media rows are written for every sub-ray: rows of their own keep
    // the workers off each other's cache lines.
    const unsigned media_workers = !direct_mode && run.num_media > 0 ? workers : 0;
    WorkerRows<float> medium_extinction(media_workers, run.num_media);
    WorkerRows<float> medium_volume(media_workers, std::int64_t{run.num_media} * num_wavelengths);
    WorkerRows<float> extinction_rows(media_workers, num_bins);
    WorkerRows<float> volume_rows(media_workers, static_cast<std::int64_t>(block));
    const auto media = [&](unsigned t) {
        return LidarMediaScratch{medium_extinction.row(t), medium_volume.row(t), extinction_rows.row(t),
                                 volume_rows.row(t), reflectance.row(t)};
    };
    // Returns the status of group g: the first failed pulse ends it.
    const auto trace_group = [&](unsigned t, std::int64_t g) {
        float* rows = return_rows.data() + static_cast<std::size_t>(g) * group_values;
        const auto first = static_cast<std::int32_t>(g * group_pulses);
        const auto last = static_cast<std::int32_t>(std::min<std::int64_t>(num_pulses, first + group_pulses));
        LidarCount n = 0;
        for (std::int32_t i = first; i < last; ++i) {
            float* row = rows + static_cast<std::size_t>(n) * kLidarReturnColumns;
            if (direct_mode) {
                std::uint32_t pulse_status = 0;
                n += trace_direct_pulse(run, i, row, pulse_status) ? 1 : 0;
                if (pulse_status != 0) return pulse_status;
                continue;
            }
            // The echoes are added up in the worker's row, and the waveform
            // block is written once, by the convolution.
            float* echoes = echo_rows.row(t);
            std::fill(echoes, echoes + block, 0.0f);
            const std::uint32_t pulse_status = trace_waveform_pulse(run, i, echoes, media(t));
            if (pulse_status != 0) return pulse_status;
            float* r = result.waveform.data() + static_cast<std::size_t>(i) * block;
            convolve_lidar_pulse(echoes, r, num_bins, num_wavelengths, pulse_kernel);
            n += extract_lidar_pulse_points(r, num_bins, num_wavelengths,
                                            pulse_origins + 3 * static_cast<std::size_t>(i),
                                            pulse_directions + 3 * static_cast<std::size_t>(i), i, min_range,
                                            range_resolution, request.peak_threshold, slots, row);
        }
        return_counts[g] = n;
        return std::uint32_t{0};
    };
    RunPlan plan;
    plan.stages = team_gather ? 2 : 1;  // the groups, then the chunks of the gather
    plan.stage_items = groups;
    plan.items = groups + (team_gather ? gather.chunks() : 0);
    plan.workers = workers;
    plan.deal = ItemDeal::claimed;
    plan.stage_barrier = team_gather;  // the points are sized between the stages
    plan.on_failure = OnFailure::stop;
    const StageDone size_points = [&](std::int64_t stage, std::int64_t) {
        if (stage == 0) gather.size_points(result);
    };
    const std::uint32_t status = run_frame(
        plan,
        [&](unsigned t, std::int64_t item) {
            if (item < groups) return trace_group(t, item);
            gather.copy_chunk(item - groups, pulse_times, num_pulses, result);
            return std::uint32_t{0};
        },
        team_gather ? size_points : StageDone{});
    // LiDAR results carry no error flags: a failure ends the run.
    const std::uint32_t flags = transport_failure_flags(status);
    if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
    if (!team_gather) {
        gather.size_points(result);
        gather.copy_chunk(0, pulse_times, num_pulses, result);
    }
    result.timeline = gather.timeline();
    if (progress) {
        progress(num_pulses, num_pulses, static_cast<float>(milliseconds_since(start)));
    }
    record.dispatch_seconds = seconds_since(start);
    return result;
}

}  // namespace orvik::embree
