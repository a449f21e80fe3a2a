// The LiDAR acquisition of a built scene on OptiX: one launch over every
// pulse's beam samples, then the receiver response and the peak returns
// (waveform mode) or the direct-mode points.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/programs/lidar_launch.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/transport/lidar_receiver.h"
#include "backends/optix/transport/optical_backward.h"
#include "core/checked_size.h"
#include "core/lidar_result.h"
#include "core/optical_backward_result.h"
#include "core/runtime/interrupt_poll.h"
#include "core/runtime/stopwatch.h"
#include "core/transport/lidar_media_sample.h"
#include "core/transport_failure.h"
#include "core/scene/native_field_scene.h"
#include "models/lidar_beam_footprint.h"
#include "models/lidar_return_timeline.h"

namespace orvik::optix {

namespace {

// The sizes of one acquisition, each checked against the device's 32-bit
// indexing: the launch, the waveform and the return slots are counted in
// 64 bits first.
struct LidarSizes {
    // Set by the shared request check from the timeline and range window.
    std::int32_t num_bins = 0;
    bool directions_unit = false;  // every pulse direction unit as given
    std::int32_t beam_samples = 1;
    // Pulses times beam samples. The launch buffers are sized by it.
    std::int32_t paths = 0;
    // Pulses x bins x wavelengths. Stays 0 in direct mode, which records no waveform.
    std::uint64_t waveform_values = 0;
    // Pulses times the most returns a pulse may keep. Also 0 in direct mode.
    std::int32_t return_slots = 0;
    // Walks through optical turbid media: the failure word, then (waveform
    // sub-rays) the scratch row of each path; 0 without media.
    std::uint64_t media_scratch_floats = 0;
    // The status bytes plus the scratch rows of all paths. Zero tells the caller to leave the
    // media buffer and its launch fields alone.
    std::uint64_t media_scratch_bytes = 0;
};

// Bytes in front of the media scratch rows: the u32 failure bits of the
// walks, padded so that the rows stay aligned.
constexpr std::uint64_t kLidarMediaStatusBytes = 16;

// Derives the sizes in order of dependence and throws at the first that is too large. For example
// 1000 pulses with 25 beam samples make 25000 paths; 500 bins and 2 wavelengths make 1000000
// waveform values; 5 returns per pulse make 5000 slots. num_pulses must already be known to be
// positive, because it is cast to unsigned here; check_lidar_request sees to that.
LidarSizes lidar_sizes(const LidarRequest& request, const LidarBeamFootprint& footprint, std::int32_t media) {
    LidarSizes sizes;
    // The timeline, range window and receiver checks every module shares.
    sizes.num_bins = orvik::check(request, sizes.directions_unit);
    const auto pulses = static_cast<std::uint64_t>(request.num_pulses);
    sizes.beam_samples = static_cast<std::int32_t>(footprint.weights.size());
    const std::uint64_t paths = pulses * footprint.weights.size();
    check_native_device_indexing(paths, "LiDAR pulses x beam samples");
    sizes.paths = static_cast<std::int32_t>(paths);
    // Direct mode stops here, so the waveform, slot and scratch row sizes keep their zeros.
    if (request.direct_mode) {
        // A direct pulse through media needs only the failure word.
        if (media > 0) sizes.media_scratch_bytes = kLidarMediaStatusBytes;
        return sizes;
    }
    sizes.waveform_values =
        pulses * static_cast<std::uint64_t>(sizes.num_bins) * static_cast<std::uint64_t>(request.num_wavelengths);
    check_native_device_indexing(sizes.waveform_values, "LiDAR waveform element count");
    const std::uint64_t slots = pulses * static_cast<std::uint64_t>(request.max_returns_per_pulse);
    check_native_device_indexing(slots, "LiDAR return slot count");
    sizes.return_slots = static_cast<std::int32_t>(slots);
    if (media <= 0) return sizes;
    sizes.media_scratch_floats = lidar_media_scratch_floats(media, sizes.num_bins, request.num_wavelengths);
    // Far below the product's wrap: the paths and the row are each checked
    // against 32-bit indexing first.
    check_native_device_indexing(sizes.media_scratch_floats, "LiDAR media scratch element count");
    // With 25000 paths and a row of 40 floats this is 1000000 floats, hence 4000016 bytes with the
    // status bytes in front.
    const std::uint64_t scratch = paths * sizes.media_scratch_floats;
    check_native_device_indexing(scratch, "LiDAR media scratch element count");
    sizes.media_scratch_bytes = kLidarMediaStatusBytes + scratch * sizeof(float);
    return sizes;
}

// What the sizes cannot be made from, refused before any device work.
void check_lidar_request(const LidarRequest& request) {
    if (request.num_pulses < 1) throw std::runtime_error("No pulses to simulate.");
    if (request.pulse_times == nullptr) {
        throw std::invalid_argument("LiDAR pulse_times must have num_pulses values");
    }
    if (request.pulse_origins == nullptr || request.pulse_directions == nullptr) {
        throw std::invalid_argument(
            "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
    }
    check_lidar_counts(request.beam_samples_per_dim, request.max_returns_per_pulse, request.direct_mode);
}

// upload in chunks with a look for Ctrl-C between them: a fine beam's
// footprint is hundreds of megabytes, a second to copy into fresh pages.
void upload_in_chunks(CUdeviceptr to, const void* from, std::uint64_t bytes, const char* tag) {
    // A char pointer, so that first counts bytes on the host side as it does in the device
    // address.
    const auto* source = static_cast<const char*>(from);
    run_in_chunks(static_cast<std::int64_t>(bytes), kChunkBytes, [&](std::int64_t first, std::int64_t count) {
        copy_to_device(to + static_cast<CUdeviceptr>(first), source + first, static_cast<std::uint64_t>(count), tag);
    });
}

// The address is an integer handle, cast because the runtime API takes pointers. The destination
// must already hold the given number of bytes.
void download(void* to, CUdeviceptr from, std::uint64_t bytes, const char* tag) {
    cuda_check(cudaMemcpy(to, reinterpret_cast<const void*>(from), bytes, cudaMemcpyDeviceToHost), tag);
}

// Works bytewise, which gives 0 for the integer counters and 0.0f for the waveforms alike.
void zero(CUdeviceptr at, std::uint64_t bytes, const char* tag) {
    cuda_check(cudaMemset(reinterpret_cast<void*>(at), 0, bytes), tag);
}

}  // namespace

// Host checks and sizes come first, then the pipeline, buffer growth and uploads, then the launch
// in passes over the beam samples. The media failure word is read before any result is downloaded,
// so a failed walk throws without a partial result. After that, direct mode reads back a compact
// list of hits, while waveform mode runs two more device steps over the recorded waveform. The
// device buffers belong to the Simulator and are reused, so whatever an acquisition relies on
// starting at zero has to be cleared here.
LidarResult Simulator::simulate_lidar(SceneManager& scene, const LidarRequest& request) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const SceneDescription& description = scene;
    {
        // The native view is needed for this one call only, hence the inner scope. The compiler
        // requirements are read after it.
        const NativeFieldScene native(description);
        description.field_program_state().native_requirements(native.data());
    }
    backend::FieldProgramSelection selection;
    selection.selected = true;
    selection.compiler = description.compiler_field_requirements();

    LaunchParams block;
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    scene.fill_launch_params(block.scene);
    const bool turbid = block.scene.optical_turbid_medium_count > 0;
    // The constant program serves only scenes without turbid media whose field profile is
    // constant; with media the general program runs even if the profile is constant.
    const bool constant = !turbid && selection.compiler.profile == backend::kFieldKindConstant;
    // Picks the pipeline, raygen record and binding table of the chosen program. The three arrays
    // share this index, so the two programs keep separate state.
    const int c = constant ? 1 : 0;
    const char* module = constant ? "time_resolved_active_constant" : "time_resolved_active";
    selection.program =
        backend::make_native_program_key("optix", turbid ? "turbid" : "mesh", selection.compiler.workflow,
                                         constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed, 128,
                                         optical_program_identity(*this, module));
    // Stops the call if the chosen program does not cover what the scene's fields require, before
    // anything is built or uploaded.
    selection.compiler.check_covered_by(selection.program);

    // Everything the buffers are sized from is settled before the first
    // device call.
    check_lidar_request(request);
    const LidarBeamFootprint footprint = make_lidar_beam_footprint(request.beam_samples_per_dim, request.direct_mode);
    // Media are counted as 0 unless the scene is turbid, which leaves the scratch sizes at zero
    // and skips the media buffer further down.
    const LidarSizes sizes = lidar_sizes(request, footprint, turbid ? block.scene.optical_turbid_medium_count : 0);
    const LidarPulseKernel pulse_kernel = lidar_pulse_kernel(request.pulse_fwhm_ns, request.range_resolution);
    // The request's wavelengths are held against the bands the scene carries.
    check_lidar_wavelength_count(request.num_wavelengths, description.num_bands());
    // The scene check refuses what the checks above do not cover.
    description.check_settings();
    const std::int32_t num_pulses = request.num_pulses;
    const auto pulses = static_cast<std::uint64_t>(num_pulses);

    const auto pipeline_clock = std::chrono::steady_clock::now();
    ensure_shared_programs();
    // A record packed from the groups of an earlier pipeline would name
    // programs that no longer exist.
    const bool fresh_pipeline = lidar_pipelines_[c] == nullptr;
    build_lidar_pipeline(constant);
    if (fresh_pipeline) release_device(lidar_raygen_records_[c]);
    const double pipeline_seconds = seconds_since(pipeline_clock);

    // Indexed by the named buffer constants. The references taken from it let growth update the
    // addresses the Simulator keeps, so launch fields are filled only once all growth is done.
    GrowingBuffer* b = lidar_buffers_.data();
    GrowingBuffer& origins = b[kLidarPulseOriginsBuffer];
    GrowingBuffer& directions = b[kLidarPulseDirectionsBuffer];
    // Twelve bytes per pulse: three floats, for origins and directions alike.
    grow_device_buffer(origins.address, origins.capacity, pulses * 12, "lidar pulse origins");
    grow_device_buffer(directions.address, directions.capacity, pulses * 12, "lidar pulse directions");
    copy_to_device(origins.address, request.pulse_origins, pulses * 12, "up_ori");
    // The returns are placed along the unit directions the beams trace.
    std::vector<float> unit_storage;
    // unit_storage is a local of this function, so directions normalized into it are still alive
    // while the copy reads them.
    copy_to_device(directions.address,
                   with_unit_directions(request, unit_storage, sizes.directions_unit).pulse_directions, pulses * 12,
                   "up_dir");
    // The emission times key the direct pulses' draws in media.
    GrowingBuffer& times = b[kLidarPulseTimesBuffer];
    // Eight bytes per emission time.
    grow_device_buffer(times.address, times.capacity, pulses * 8, "lidar pulse times");
    copy_to_device(times.address, request.pulse_times, pulses * 8, "up_time");

    const std::int32_t bands = block.scene.num_bands;
    if (sizes.paths > launch_size_.paths || params_ == 0) ensure_launch_buffers(sizes.paths, bands);
    GrowingBuffer& beam_xy = b[kLidarBeamXyBuffer];
    GrowingBuffer& beam_weights = b[kLidarBeamWeightsBuffer];
    const auto samples = static_cast<std::uint64_t>(sizes.beam_samples);
    const std::uint64_t waveform_bytes = sizes.waveform_values * sizeof(float);
    const auto taps = static_cast<std::uint64_t>(pulse_kernel.taps.size());
    if (request.direct_mode) {
        GrowingBuffer& points = b[kLidarDirectPointsBuffer];
        GrowingBuffer& count = b[kLidarDirectCountBuffer];
        grow_device_buffer(points.address, points.capacity, pulses * sizeof(LidarDirectHit), "lidar direct points");
        grow_device_buffer(count.address, count.capacity, 4, "lidar direct count");
        // The buffer outlives the call, so a count left by an earlier acquisition is cleared
        // before the launch and read back after it.
        zero(count.address, 4, "zero_dcnt");
        grow_device_buffer(beam_xy.address, beam_xy.capacity, 8, "lidar beam xy");
        grow_device_buffer(beam_weights.address, beam_weights.capacity, 4, "lidar beam weights");
        // Direct mode uploads a single beam sample: one xy pair of 8 bytes and one weight of 4
        // bytes.
        copy_to_device(beam_xy.address, footprint.xy.data(), 8, "up_beam");
        copy_to_device(beam_weights.address, footprint.weights.data(), 4, "up_bw");
    } else {
        grow_device_buffer(beam_xy.address, beam_xy.capacity, samples * 8, "lidar beam xy");
        grow_device_buffer(beam_weights.address, beam_weights.capacity, samples * 4, "lidar beam weights");
        // Buffer and byte size of each waveform-mode allocation. kTags below runs parallel to it
        // by index, so an entry added or moved here needs the same change there, or failures are
        // reported under the wrong name. The active ranges take 8 bytes per pulse, two ints.
        const std::pair<LidarBuffer, std::uint64_t> grown[] = {
            {kLidarRawWaveformBuffer, waveform_bytes},
            {kLidarConvolvedWaveformBuffer, waveform_bytes},
            {kLidarKernelTapsBuffer, taps * 4},
            {kLidarActiveRangesBuffer, pulses * 8},
            {kLidarReturnSlotsBuffer, static_cast<std::uint64_t>(sizes.return_slots) * sizeof(LidarReturnPoint)},
            {kLidarPeakCountsBuffer, pulses * 4}};
        constexpr const char* kTags[] = {"lidar raw waveform",  "lidar convolved waveform", "lidar convolution kernel",
                                         "lidar active ranges", "lidar return slots",       "lidar peak counts"};
        for (std::size_t i = 0; i < std::size(grown); ++i) {
            GrowingBuffer& buffer = b[grown[i].first];
            grow_device_buffer(buffer.address, buffer.capacity, grown[i].second, kTags[i]);
        }
        upload_in_chunks(beam_xy.address, footprint.xy.data(), samples * 8, "up_beam");
        upload_in_chunks(beam_weights.address, footprint.weights.data(), samples * 4, "up_bw");
        copy_to_device(b[kLidarKernelTapsBuffer].address, pulse_kernel.taps.data(), taps * 4, "up_conv_kernel");
        // Cleared once before the passes and not between them, so what one pass records is still
        // there when the next pass runs.
        zero(b[kLidarRawWaveformBuffer].address, waveform_bytes, "zero_wf");
        zero(b[kLidarConvolvedWaveformBuffer].address, waveform_bytes, "zero_convolved_wf");
    }
    if (sizes.media_scratch_bytes > 0) {
        GrowingBuffer& scratch = b[kLidarMediaScratchBuffer];
        grow_device_buffer(scratch.address, scratch.capacity, sizes.media_scratch_bytes, "lidar media scratch");
        // Only the 4-byte failure word is cleared; the scratch rows behind it keep whatever they
        // held.
        zero(scratch.address, 4, "zero_lidar_media_status");
    }

    // Rebuilt only when the scene is not the one the optical table was built for. The refresh of
    // the LiDAR table comes after, and follows the pipeline build, since its records name that
    // pipeline's programs.
    if (!(sbt_scene_identity(scene) == optical_sbt_identity_)) build_optical_sbt(scene);
    refresh_lidar_sbt(constant);

    // Filled once for the whole acquisition. Only first_beam_sample and pass_beam_samples change
    // from pass to pass.
    programs::LidarLaunch launch;
    launch.hits = hits_;
    launch.paths = sizes.paths;
    launch.bands = bands;
    launch.pulse_origins = origins.address;
    launch.pulse_directions = directions.address;
    launch.pulse_times = times.address;
    launch.num_pulses = num_pulses;
    launch.beam_xy = beam_xy.address;
    launch.beam_weights = beam_weights.address;
    launch.beam_samples = sizes.beam_samples;
    launch.beam_half_angle_rad = request.beam_half_angle_rad;
    launch.pulse_energy = request.pulse_energy;
    launch.sensor_area = request.sensor_area;
    launch.range_resolution = request.range_resolution;
    launch.min_range = request.min_range;
    launch.max_range = request.max_range;
    launch.num_bins = sizes.num_bins;
    launch.num_wavelengths = request.num_wavelengths;
    if (request.direct_mode) {
        launch.direct_mode = 1;
        launch.direct_points = b[kLidarDirectPointsBuffer].address;
        launch.direct_count = b[kLidarDirectCountBuffer].address;
        // The direct points buffer was sized for this many records, one per pulse.
        launch.direct_pulses = num_pulses;
    } else {
        // The waveform fields are set in this branch only, so a direct launch leaves them at their
        // defaults, and the direct fields likewise in waveform mode.
        launch.raw_waveform = b[kLidarRawWaveformBuffer].address;
        launch.convolved_waveform = b[kLidarConvolvedWaveformBuffer].address;
        launch.return_slots = b[kLidarReturnSlotsBuffer].address;
        launch.return_slot_count = sizes.return_slots;
        launch.kernel_taps = b[kLidarKernelTapsBuffer].address;
        launch.kernel_taps_count = static_cast<std::int32_t>(taps);
        launch.kernel_half_width = pulse_kernel.half_width;
        launch.peak_threshold = request.peak_threshold;
        launch.max_returns_per_pulse = request.max_returns_per_pulse;
    }
    if (sizes.media_scratch_bytes > 0) {
        // The failure word sits at the start of the buffer and the rows 16 bytes further on.
        // Direct mode has the word but no rows, so its media_scratch stays unset.
        launch.media_status = b[kLidarMediaScratchBuffer].address;
        if (sizes.media_scratch_floats > 0) {
            launch.media_scratch = launch.media_status + kLidarMediaStatusBytes;
            launch.media_scratch_floats = static_cast<std::int64_t>(sizes.media_scratch_floats);
        }
    }
    const auto dispatch_clock = std::chrono::steady_clock::now();
    // A beam sample costs from microseconds to milliseconds with the bins
    // and the scene: the first pass is one, and the sizer grows from there.
    orvik::run_in_passes(sizes.beam_samples, units_per_pass(num_pulses), [&](std::int64_t first, std::int64_t count) {
        launch.first_beam_sample = static_cast<std::int32_t>(first);
        launch.pass_beam_samples = static_cast<std::int32_t>(count);
        programs::write_lidar_launch(block, launch);
        launch_pass(lidar_pipelines_[c], nullptr, params_, &block, sizeof block, lidar_sbts_[c], 1, num_pulses, 1,
                    {"params_up", "lidar_launch", "lidar_sync"});
    });
    const double dispatch_seconds = seconds_since(dispatch_clock);
    if (sizes.media_scratch_bytes > 0) {
        // One word gathers the failure bits of the walks in all passes, as it is cleared before
        // the first pass and read after the last.
        std::uint32_t status = 0;
        download(&status, b[kLidarMediaScratchBuffer].address, 4, "dl_lidar_media_status");
        // As on the CPU: LiDAR results carry no error flags, a failed walk
        // ends the call.
        const std::uint32_t flags = transport_failure_flags(status);
        if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
    }

    LidarResult result;
    result.num_bins = sizes.num_bins;
    // Both modes share the programs and the selection, so the workflow and executor name are what
    // tell the two records apart.
    result.execution = native_execution_record(
        kNativeBackendOptix, request.direct_mode ? kNativeWorkflowLidarPointCloud : kNativeWorkflowLidarWaveform,
        request.direct_mode ? "optix.cuda.lidar_point_cloud" : "optix.cuda.lidar_waveform", &selection,
        pipeline_seconds, dispatch_seconds);

    std::vector<float> points;
    if (request.direct_mode) {
        std::int32_t count = 0;
        download(&count, b[kLidarDirectCountBuffer].address, 4, "dl_dcnt");
        // Keeps the count within the buffer, which holds one record per pulse: with 1000 pulses, a
        // counter of 1003 would read 1000 records and a negative one none.
        count = std::clamp(count, 0, num_pulses);
        if (count > 0) {
            std::vector<LidarDirectHit> records(static_cast<std::size_t>(count));
            // Only the filled front of the buffer is copied, not a record for each pulse.
            download(records.data(), b[kLidarDirectPointsBuffer].address, records.size() * sizeof(LidarDirectHit),
                     "dl_dpts");
            append_direct_lidar_points(records.data(), count, points);
        }
        result.num_returns = count;
    } else {
        const auto* raw = reinterpret_cast<const float*>(b[kLidarRawWaveformBuffer].address);
        auto* convolved = reinterpret_cast<float*>(b[kLidarConvolvedWaveformBuffer].address);
        auto* active = reinterpret_cast<int*>(b[kLidarActiveRangesBuffer].address);
        // The launchers report the runtime's last error: one left by an
        // earlier failed call (an allocation of a failed acquisition) would
        // read as theirs.
        static_cast<void>(cudaGetLastError());
        // Turns the raw waveform into the convolved one with the pulse kernel's taps. It must come
        // before the return extraction, which takes the convolved waveform and the active ranges
        // as its input.
        cuda_check(simulate_lidar_receiver_response(
                       raw, convolved, reinterpret_cast<const float*>(b[kLidarKernelTapsBuffer].address), active,
                       num_pulses, sizes.num_bins, request.num_wavelengths, pulse_kernel.half_width, nullptr),
                   "lidar receiver response launch");
        auto* slots = reinterpret_cast<LidarReturnPoint*>(b[kLidarReturnSlotsBuffer].address);
        auto* counts = reinterpret_cast<int*>(b[kLidarPeakCountsBuffer].address);
        // Finds the peaks in the convolved waveform and writes them to the return slots, with a
        // count per pulse. The device copies of the origins and unit directions are passed, not
        // the request's own arrays, so the points lie along the rays that were traced.
        cuda_check(extract_lidar_point_cloud(convolved, active, reinterpret_cast<const float*>(origins.address),
                                             reinterpret_cast<const float*>(directions.address), slots, counts,
                                             num_pulses, sizes.num_bins, request.num_wavelengths,
                                             pulse_kernel.half_width, request.min_range, request.range_resolution,
                                             request.peak_threshold, request.max_returns_per_pulse, nullptr),
                   "lidar return product launch");
        // The caller gets the convolved waveform; the raw one stays on the device.
        result.waveform.resize(sizes.waveform_values);
        download(result.waveform.data(), b[kLidarConvolvedWaveformBuffer].address, waveform_bytes, "dl_convolved_wf");
        std::vector<std::int32_t> peak_counts(pulses);
        download(peak_counts.data(), b[kLidarPeakCountsBuffer].address, pulses * 4, "dl_peak_counts");
        const std::int32_t max_returns = request.max_returns_per_pulse;
        std::int64_t total = 0;
        // By reference, because the clamped counts are used again when the slots are packed. With
        // at most 5 returns, counts of 7, 0 and 3 become 5, 0 and 3, and the total is 8.
        for (std::int32_t& n : peak_counts) {
            n = std::clamp(n, 0, max_returns);
            total += n;
        }
        // Without returns the slot download is skipped, and points stays empty for the timeline
        // below.
        if (total > 0) {
            // The full slot array is fetched, unused slots included, because each pulse's returns
            // lie at a fixed stride.
            std::vector<LidarReturnPoint> returned(static_cast<std::size_t>(sizes.return_slots));
            download(returned.data(), b[kLidarReturnSlotsBuffer].address, returned.size() * sizeof(LidarReturnPoint),
                     "dl_return_slots");
            points.reserve(static_cast<std::size_t>(total) * kLidarReturnColumns);
            for (std::int32_t p = 0; p < num_pulses; ++p) {
                // Pulse p owns max_returns slots from p * max_returns on. With 5 slots per pulse,
                // pulse 2 starts at slot 10, and a count of 3 takes slots 10 to 12 and drops 13
                // and 14. The result is packed and stays in pulse order.
                const LidarReturnPoint* first = returned.data() + static_cast<std::size_t>(p) * max_returns;
                // Reads the records as plain floats, which requires LidarReturnPoint to be exactly
                // kLidarReturnColumns floats without padding.
                const auto* values = reinterpret_cast<const float*>(first);
                points.insert(points.end(), values, values + std::size_t(peak_counts[p]) * kLidarReturnColumns);
            }
        }
        // The cast cannot overflow: the clamped total is at most the slot count, which was checked
        // against 32-bit indexing.
        result.num_returns = static_cast<std::int32_t>(total);
    }
    result.points.assign(points.begin(), points.end());
    // Built on the host from the same points the result carries, in both modes, together with the
    // caller's emission times.
    result.timeline = integrator::summarize_transient_timeline(points, request.pulse_times, num_pulses);
    return result;
}

}  // namespace orvik::optix
