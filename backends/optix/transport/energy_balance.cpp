// The energy-balance radiation launches of a built scene on OptiX.
#include "backends/optix/transport/energy_balance.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/programs/energy_balance_launch.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/optical_backward_result.h"
#include "core/requests/energy_balance.h"
#include "core/requests/path_depths.h"
#include "core/requests/radiation_field.h"
#include "core/runtime/stopwatch.h"
#include "core/scene/native_field_scene.h"
#include "core/sha256.h"
#include "core/unit_direction.h"

namespace orvik::optix {

namespace {

// The launch grid spans the instance and mesh tables, which a build makes
// only for a scene that asked for its per-primitive arrays.
constexpr const char* kNoInstanceTables =
    "scene has no instance tables. Call scene.set_populate_primitive_soa(True) before scene.build().";

// The size is in bytes, not floats. Filling with zero bytes also gives 0.0f in each float, so this
// works as a clear for float arrays.
void zero_device(CUdeviceptr address, size_t bytes, const char* tag) {
    cuda_check(cudaMemset(reinterpret_cast<void*>(address), 0, bytes), tag);
}

// Resizes the host vector before copying, so whatever it held is replaced and its size ends as
// exactly `count`. The device allocation must hold at least `count` floats, since only the host
// side is sized here.
void download_floats(std::vector<float>& out, CUdeviceptr address, size_t count, const char* tag) {
    out.resize(count);
    cuda_check(
        cudaMemcpy(out.data(), reinterpret_cast<const void*>(address), count * sizeof(float), cudaMemcpyDeviceToHost),
        tag);
}

// Reallocates `address` with `count` floats when `stored` differs; a failed
// reallocation leaves stored at -1 so that the next call redoes it.
void ensure_floats(CUdeviceptr& address, std::int32_t& stored, std::int32_t count, const char* tag) {
    // A matching count alone is not enough: a slot whose address is 0 is allocated even when the
    // stored count agrees.
    if (count == stored && address != 0) return;
    // The count is given up before the release and restored only after the allocation returns. If
    // allocate_device throws in between, the -1 matches no valid count and the buffer is not taken
    // for a usable one.
    stored = -1;
    release_device(address);
    allocate_device(address, static_cast<size_t>(count) * sizeof(float), tag);
    stored = count;
}

// Does not allocate or check capacity. The buffer must already hold `count` floats, which callers
// ensure by keying the allocation on the same count just before.
void upload_floats(CUdeviceptr address, const float* values, std::int32_t count, const char* tag) {
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(address), values, static_cast<size_t>(count) * sizeof(float),
                          cudaMemcpyHostToDevice),
               tag);
}

// Slots of the multiband buffers and counts (simulator.h).
enum MultibandBuffer : int {
    // The values index eb_mb_buffers_, so inserting or reordering a slot changes which buffer each
    // index means. Slots up to kMbPartitionedDirectBottom are outputs, the rest are inputs.
    kMbTop,
    kMbBottom,
    kMbDirectTop,
    kMbDirectBottom,
    kMbSunlit,
    kMbPartitionedTop,
    kMbPartitionedBottom,
    kMbPartitionedDirectTop,
    kMbPartitionedDirectBottom,
    kMbSun,
    kMbSky,
    kMbDirectionalSky,
    kMbAlbedos,
    kMbFront,
    kMbBack,
    kMbTransmittance
};
// Each entry remembers the size key of one set of buffers in eb_mb_counts_: kCountValues for the
// eight band-major outputs, kCountPrimitives for the sunlit fraction, kCountBands for sun and sky,
// kCountSplit for the three split-optics arrays. A stored -1 means the set has to be allocated
// again.
enum MultibandCount : int { kCountValues, kCountPrimitives, kCountBands, kCountSky, kCountAlbedos, kCountSplit };
// The directional sky buffer and its count are also known by shared constants, so both indices
// must agree with those. Moving either enumerator without the shared constant stops the build
// here.
static_assert(kMbDirectionalSky == kSharedDirectionalSkyBuffer && kCountSky == kSharedDirectionalSkyCount);

// Copies a group's band-major output into the full output from value `at` on.
void place(std::vector<float>& full, const std::vector<float>& group, size_t at) {
    // An empty side means the output was not asked for, for example the bottom of a one-sided run,
    // and nothing is copied. Otherwise the caller must have sized `full` to hold at least `at`
    // plus the group's size.
    if (full.empty() || group.empty()) return;
    std::copy(group.begin(), group.end(), full.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Fills in the backend, workflow and executor constants, leaving the caller to supply the program
// selection and the two timings. The multiband run passes 0.0 for dispatch and overwrites it once
// its launches are done.
ExecutionRecord radiation_field_execution(const backend::FieldProgramSelection& selection, double pipeline_seconds,
                                          double dispatch_seconds) {
    return native_execution_record(kNativeBackendOptix, kNativeWorkflowRadiationFieldProcess,
                                   kRadiationFieldExecutorOptix, &selection, pipeline_seconds, dispatch_seconds);
}

// Runs the launch and leaves the results on the device. The returned addresses are the simulator's
// own buffers, which the next call clears or reallocates, so a caller must use or copy them before
// then and must not release them. `prepared` may be null; if given, it replaces the scene's own
// filling of the launch parameters.
EnergyBalanceDeviceResult Simulator::run_energy_balance_device(SceneManager& scene,
                                                               const EnergyBalanceLaunchParams& request,
                                                               const SceneLaunchParams* prepared) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    init();
    build_eb_pipeline();
    build_eb_sbt(scene);

    const std::int32_t n = scene.n_primitives();
    if (n <= 0) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    if (request.n_samples <= 0) throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    // A null pointer and a count of 0 both mean that no per-primitive albedos are given; the
    // launch then gets a zero address for them.
    const bool albedos = request.sw_albedos != nullptr && request.sw_albedos_count > 0;
    // The programs read one albedo per primitive: a shorter array would be read past its end.
    if (albedos && request.sw_albedos_count != n) {
        throw std::runtime_error("run_energy_balance: sw_albedos must have n_primitives values");
    }
    // The depth is checked only when there is longwave reflectance, so a request with zero
    // reflectance may leave lw_max_depth at 0.
    if (request.lw_reflectance != 0 && request.lw_max_depth < 1) {
        throw std::runtime_error("run_energy_balance: lw_max_depth must be >= 1");
    }
    // The values the other modules refuse: a NaN sky or sun is carried into every primitive.
    EnergyBalanceRequest values;
    values.n_samples = request.n_samples;
    values.band_type = request.band_type;
    // The shared request takes arrays per band, so the single sun and sky values are passed as
    // pointers to the caller's scalars. They stay valid through the check below because `request`
    // outlives `values`.
    values.sun_irradiance = &request.sun_irradiance;
    values.sky_diffuse_radiance = &request.sky_diffuse_radiance;
    values.sky_lw_radiance = request.sky_lw_radiance;
    std::copy(request.sun_dir, request.sun_dir + 3, values.sun_dir);
    if (albedos) values.sw_albedos = {request.sw_albedos, ArrayShape{request.sw_albedos_count}};
    check(values, scene);
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();

    const auto bytes = static_cast<size_t>(n) * sizeof(float);
    // The two outputs are kept between calls and sized by primitive count alone. If either is
    // absent both are replaced, so they cannot end up with different lengths.
    if (n != eb_primitive_count_ || eb_top_ == 0 || eb_bottom_ == 0) {
        eb_primitive_count_ = -1;  // a failed reallocation is redone by the next call
        release_device(eb_top_);
        release_device(eb_bottom_);
        allocate_device(eb_top_, bytes, "eb top alloc");
        allocate_device(eb_bottom_, bytes, "eb bot alloc");
        eb_primitive_count_ = n;
    }
    // A reused buffer still holds the previous call's irradiance, so both sides are cleared on
    // each call, even for a one-sided request that will not hand out the bottom.
    zero_device(eb_top_, bytes, "eb top zero");
    zero_device(eb_bottom_, bytes, "eb bot zero");

    SceneLaunchParams part;
    // A copy is taken in either case, so the caller's prepared block is left unchanged. Without
    // one, the structure is zeroed before the scene fills it, so that a field the scene leaves
    // alone reads as zero.
    if (prepared != nullptr) {
        part = *prepared;
    } else {
        std::memset(static_cast<void*>(&part), 0, sizeof part);
        scene.fill_launch_params(part);
    }
    // The parameter buffer is made on first use only. A scene that reports 0 bands still asks for
    // 1, so the allocation is never requested with a band count of zero.
    if (params_ == 0) ensure_launch_buffers(1, std::max(part.num_bands, 1));
    if (albedos) {
        const auto count = request.sw_albedos_count;
        // The count was checked equal to n above, so this buffer is in effect keyed on the
        // primitive count. The upload below runs on each call, because the values may change while
        // the count does not.
        if (count != eb_albedo_count_ || eb_sw_albedos_ == 0) {
            eb_albedo_count_ = -1;
            release_device(eb_sw_albedos_);
            allocate_device(eb_sw_albedos_, static_cast<size_t>(count) * sizeof(float), "eb sw_albedos alloc");
            eb_albedo_count_ = count;
        }
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(eb_sw_albedos_), request.sw_albedos,
                              static_cast<size_t>(count) * sizeof(float), cudaMemcpyHostToDevice),
                   "eb sw_albedos upload");
    }

    // The tail holds the part of the launch parameters that belongs to this request, while `part`
    // holds the scene's. write_energy_balance_launch joins the two into one block for each pass.
    programs::EnergyBalanceTail tail;
    tail.band_type = request.band_type;
    tail.samples = request.n_samples;
    tail.sun_irradiance = request.sun_irradiance;
    tail.sky_diffuse_radiance = request.sky_diffuse_radiance;
    tail.sky_lw_radiance = request.sky_lw_radiance;
    const Direction3 sun = normalisable_direction(request.sun_dir, "sun direction");
    std::copy(sun.begin(), sun.end(), tail.sun_direction);
    tail.top = eb_top_;
    // A zero address stands for an absent array. The bottom buffer exists on the device even for a
    // one-sided run, so it is this zero, not a missing allocation, that keeps it out of the
    // launch.
    tail.bottom = request.two_sided != 0 ? eb_bottom_ : 0;
    tail.sw_albedos = albedos ? eb_sw_albedos_ : 0;
    tail.lw_reflectance = request.lw_reflectance;
    tail.lw_max_depth = request.lw_max_depth;
    // The status is cleared once before the passes and read once after them, so it covers the
    // whole run. Clearing it inside the pass callback would lose a failure from an earlier pass.
    tail.transport_status = clear_transport_status();
    // One launch column per triangle of the largest mesh and one row per instance. With 3
    // instances and a largest mesh of 200 triangles the grid is 200 x 3, and rows of smaller
    // meshes have cells with no triangle of their own.
    const std::int32_t width = part.max_mesh_triangles;
    const std::int32_t height = part.instance_count;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error(std::string("EB RRT: ") + kNoInstanceTables);
    }
    LaunchParams block;
    // The run is split into passes over both samples and instance rows, and only the three span
    // fields of the tail change between them. A span with first_row 8 and 4 rows launches a grid 4
    // rows high, so first_instance carries the 8 that the launch index alone would not show. The
    // block is rewritten in full for each pass.
    run_row_passes(request.n_samples, width, height, [&](const RowSpan& span, bool) {
        tail.first_sample = span.first_sample;
        tail.first_instance = span.first_row;
        tail.pass_samples = span.samples;
        programs::write_energy_balance_launch(block, part, tail);
        launch_pass(eb_pipeline_, context_->stream(), params_, &block, sizeof block, eb_sbt_, width, span.rows, 1,
                    {"params eb", "launch eb", "sync eb"});
    });
    // A path the media's queries could not follow is no smaller irradiance.
    const std::uint32_t failures = transport_failures();
    if (failures != 0) throw std::runtime_error(native_transport_error_message(failures));
    return {eb_top_, request.two_sided != 0 ? eb_bottom_ : 0, n};
}

// Host version of the device run: it launches without prepared parameters, then copies the results
// into the caller's vectors. A launch error is thrown before either vector is touched.
void Simulator::run_energy_balance(SceneManager& scene, const EnergyBalanceLaunchParams& request,
                                   std::vector<float>& top, std::vector<float>& bottom) {
    const EnergyBalanceDeviceResult device = run_energy_balance_device(scene, request);
    const auto n = static_cast<size_t>(device.n_primitives);
    download_floats(top, device.top, n, "download eb top");
    if (device.bottom != 0) {
        download_floats(bottom, device.bottom, n, "download eb bot");
    } else {
        // Emptied, so that a vector reused from an earlier two-sided call does not keep old values
        // that look like results.
        bottom.clear();
    }
}

// Runs up to kEnergyBalanceBandGroup bands in one set of passes and splits a larger request into
// groups, calling itself for each. Outputs are band-major: with 1000 primitives, band 2 of
// primitive 5 is value 2005. Invalid requests throw, but transport failures come back in
// out.native_error_flags, which the caller must test before using the arrays. The returned record
// is a copy of out.execution.
ExecutionRecord Simulator::run_energy_balance_multiband(SceneManager& scene,
                                                        const MultibandEnergyBalanceRequest& request,
                                                        MultibandEnergyBalanceResult& out) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    const SceneDescription& description = scene;
    {
        // No result is taken from the call below; it runs ahead of compiler_requirements(), which
        // reads from the same state object. The braces end the native view's life as soon as that
        // call is over.
        const NativeFieldScene native(description);
        description.field_program_state().native_requirements(native.data());
    }
    const backend::FieldProgramRequirements compiler = description.field_program_state().compiler_requirements();
    // The mask is 64, so a quantities value of 65 enables the partitioned outputs and 63 does not.
    // The same number 6 picks out the texture bindings that set partition_valid at the end.
    const bool partition = (compiler.quantities & (std::uint64_t{1} << 6)) != 0;

    // The program: the turbid module for scenes with optical turbid media,
    // else the mesh module of the compiler's profile.
    SceneLaunchParams part;
    std::memset(static_cast<void*>(&part), 0, sizeof part);
    scene.fill_launch_params(part);
    // Turbid media take precedence over the profile: `constant` is false for such a scene even if
    // the compiler reports a constant profile, and the key below then records the reconstructed
    // kind.
    const bool turbid = part.optical_turbid_medium_count > 0;
    const bool constant = !turbid && compiler.profile == backend::kFieldKindConstant;
    const char* module = turbid
                             ? "energy_balance_radiation"
                             : (constant ? "energy_balance_radiation_mesh_constant" : "energy_balance_radiation_mesh");
    backend::FieldProgramSelection selection;
    selection.selected = true;
    selection.compiler = compiler;
    // The key includes a hash of the chosen module's source text, so a change to that program
    // changes the key even when the other fields stay the same. The module named here must match
    // the pipeline built below.
    selection.program =
        backend::make_native_program_key("optix", turbid ? "turbid" : "mesh", compiler.workflow,
                                         constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed, 128,
                                         sha256_hex(load_program_source(module)));
    // Compares the requirements with the chosen program before a pipeline is built or device
    // memory is touched.
    compiler.check_covered_by(selection.program);

    // Started before init(), so first-time context setup counts as pipeline time. Both branches
    // read the clock before they refresh the shader binding table, which is therefore left out.
    const auto pipeline_clock = std::chrono::steady_clock::now();
    init();
    // These point at the simulator's members, so the launch code below is the same for each
    // program. They must be set as a pair, because a binding table holds records packed for its
    // own pipeline's program groups.
    const OptixPipeline* pipeline = nullptr;
    const OptixShaderBindingTable* sbt = nullptr;
    if (turbid) {
        build_eb_mb_pipeline();
        const double pipeline_seconds = seconds_since(pipeline_clock);
        refresh_eb_raygen_sbt(scene, eb_mb_raygen_group_, eb_mb_raygen_record_, eb_mb_sbt_, "sbt rg eb_mb",
                              "sbt rg eb_mb up");
        pipeline = &eb_mb_pipeline_;
        sbt = &eb_mb_sbt_;
        out.execution = radiation_field_execution(selection, pipeline_seconds, 0.0);
    } else {
        build_eb_mb_mesh_pipeline(constant);
        const double pipeline_seconds = seconds_since(pipeline_clock);
        build_eb_mb_mesh_sbt(scene, constant);
        // Slot 1 holds the constant-profile mesh pipeline and slot 0 the other; the binding table
        // uses the same index.
        pipeline = &eb_mb_mesh_pipelines_[constant ? 1 : 0];
        sbt = &eb_mb_mesh_sbts_[constant ? 1 : 0];
        out.execution = radiation_field_execution(selection, pipeline_seconds, 0.0);
    }

    // The request against the scene, in this order.
    const std::int32_t n = scene.n_primitives();
    const std::int32_t bands = request.n_bands;
    if (n < 1) throw std::runtime_error("run_energy_balance_multiband: scene has 0 primitives");
    if (bands < 1) throw std::runtime_error("run_energy_balance_multiband: n_bands must be > 0");
    if (request.n_samples < 1) throw std::runtime_error("run_energy_balance_multiband: n_samples must be > 0");
    if (!reverse_transfer_depth_valid(request.max_depth)) {
        throw std::runtime_error("run_energy_balance_multiband: max_depth must not be negative");
    }
    // Band-major outputs index bands x primitives values in 32 bits on the device.
    const std::uint64_t values = static_cast<std::uint64_t>(bands) * static_cast<std::uint64_t>(n);
    if (values > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("run_energy_balance_multiband: n_bands * n_primitives of " + std::to_string(values) +
                                 " values exceeds native device indexing");
    }
    const auto u = static_cast<std::int32_t>(values);
    // Each band has 16 x 32 = 512 directions, so 3 bands need 1536 values. The product is formed
    // in 64 bits because 4,194,304 bands would already overflow a 32-bit one.
    if (request.sky_directional_table != nullptr &&
        static_cast<std::int64_t>(request.sky_directional_count) != std::int64_t{bands} * 512) {
        throw std::runtime_error("run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    }
    const bool albedos = request.sw_albedos != nullptr && request.sw_albedos_count > 0;
    // Stricter than the flag above: a non-null pointer with a count of 0 is refused, since u is at
    // least 1. Past this point a non-null pointer always comes with exactly u values.
    if (request.sw_albedos != nullptr && request.sw_albedos_count != u) {
        throw std::runtime_error("run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values");
    }
    // Counts the arrays given, from 0 to 3. None is valid and all three with matching length is
    // valid; one or two are refused, as is a wrong split_count.
    const int split_given = (request.sw_reflectance != nullptr) + (request.sw_back_reflectance != nullptr) +
                            (request.sw_transmittance != nullptr);
    if (split_given != 0 && (split_given != 3 || request.split_count != u)) {
        throw std::runtime_error(
            "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and "
            "transmittance arrays with n_bands * n_primitives values");
    }
    const bool split = split_given == 3;
    const bool two_sided = request.two_sided != 0;
    // The values the other modules refuse, over the arrays whose counts passed above.
    const auto given = [](const float* v, ArrayShape shape) {
        return v != nullptr ? FloatArrayArgument{v, std::move(shape)} : FloatArrayArgument{};
    };
    RadiationFieldRequest checked;
    checked.n_bands = bands;
    checked.n_samples = request.n_samples;
    checked.max_depth = request.max_depth;
    checked.sun_irradiance = given(request.sun_irradiance, {bands});
    checked.sky_diffuse_radiance = given(request.sky_diffuse_radiance, {bands});
    checked.sky_directional_table = given(request.sky_directional_table, {bands, 16, 32});
    std::copy(request.sun_dir, request.sun_dir + 3, checked.sun_dir);
    checked.sw_albedos = given(request.sw_albedos, {u});
    if (split) {
        checked.sw_reflectance = given(request.sw_reflectance, {u});
        checked.sw_back_reflectance = given(request.sw_back_reflectance, {u});
        checked.sw_transmittance = given(request.sw_transmittance, {u});
    }
    check(checked, scene);
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();

    // Too many bands for one launch. The split comes after the checks on the whole request, so a
    // bad value in the last band is refused before the first group launches. Each group has at
    // most kEnergyBalanceBandGroup bands and so cannot enter this branch again.
    if (bands > programs::kEnergyBalanceBandGroup) {
        // Full-size outputs are zeroed and unused ones left empty. place() relies on that
        // difference to skip outputs that this run does not produce.
        const auto size = [&](std::vector<float>& v, bool used) { v.assign(used ? values : 0, 0.0f); };
        size(out.top, true);
        size(out.direct_top, true);
        size(out.bottom, two_sided);
        size(out.direct_bottom, two_sided);
        size(out.partitioned_top, partition);
        size(out.partitioned_direct_top, partition);
        size(out.partitioned_bottom, partition && two_sided);
        size(out.partitioned_direct_bottom, partition && two_sided);
        double dispatch_seconds = 0.0;
        for (std::int32_t off = 0; off < bands; off += programs::kEnergyBalanceBandGroup) {
            const std::int32_t m = std::min(programs::kEnergyBalanceBandGroup, bands - off);
            const auto shift = static_cast<size_t>(off) * static_cast<size_t>(n);
            // Starts as a copy, so samples, depth, sun direction and sidedness carry over. Each
            // array and count that depends on the band number must then be moved or resized below.
            MultibandEnergyBalanceRequest group = request;
            group.n_bands = m;
            // Added to the caller's own offset, so the programs receive the band's number in the
            // whole request. With a caller offset of 10, the group starting at `off` 4 would
            // report 14.
            group.band_offset = request.band_offset + off;
            if (request.sun_irradiance != nullptr) group.sun_irradiance = request.sun_irradiance + off;
            if (request.sky_diffuse_radiance != nullptr)
                group.sky_diffuse_radiance = request.sky_diffuse_radiance + off;
            // The table advances by 512 values per band, whereas the per-primitive arrays below
            // advance by `shift`, which is off * n. At band 4 with 1000 primitives these are 2048
            // and 4000.
            group.sky_directional_table = request.sky_directional_table != nullptr
                                              ? request.sky_directional_table + static_cast<size_t>(off) * 512
                                              : nullptr;
            group.sky_directional_count = request.sky_directional_table != nullptr ? m * 512 : 0;
            group.sw_albedos = request.sw_albedos != nullptr ? request.sw_albedos + shift : nullptr;
            group.sw_albedos_count = request.sw_albedos != nullptr ? m * n : 0;
            group.sw_reflectance = split ? request.sw_reflectance + shift : nullptr;
            group.sw_back_reflectance = split ? request.sw_back_reflectance + shift : nullptr;
            group.sw_transmittance = split ? request.sw_transmittance + shift : nullptr;
            group.split_count = split ? m * n : 0;
            MultibandEnergyBalanceResult part_out;
            // The group's time is added before its flags are looked at, so the total includes a
            // group that failed.
            dispatch_seconds += run_energy_balance_multiband(scene, group, part_out).dispatch_seconds;
            out.native_error_flags = part_out.native_error_flags;
            // Stops at the first failing group. The full arrays then hold the earlier groups'
            // values and zeros after them, so they must not be read as a finished result.
            if (out.native_error_flags != 0) break;
            // These two are per primitive, not per band, so the first group's copy serves the
            // whole request.
            if (off == 0) {
                out.sunlit_fraction = part_out.sunlit_fraction;
                out.partition_valid = part_out.partition_valid;
            }
            place(out.top, part_out.top, shift);
            place(out.bottom, part_out.bottom, shift);
            place(out.direct_top, part_out.direct_top, shift);
            place(out.direct_bottom, part_out.direct_bottom, shift);
            place(out.partitioned_top, part_out.partitioned_top, shift);
            place(out.partitioned_bottom, part_out.partitioned_bottom, shift);
            place(out.partitioned_direct_top, part_out.partitioned_direct_top, shift);
            place(out.partitioned_direct_bottom, part_out.partitioned_direct_bottom, shift);
        }
        // The groups' launches are the call's dispatch.
        out.execution.dispatch_seconds = dispatch_seconds;
        return out.execution;
    }

    // Buffers, each reallocated when what sizes it changes.
    auto& b = eb_mb_buffers_;
    auto& c = eb_mb_counts_;
    // Bytes of one whole output array across all bands, not of a single band: 3 bands of 1000
    // primitives take 12,000 bytes.
    const size_t per_band = static_cast<size_t>(u) * sizeof(float);
    // Only the product matters for size, so 2 bands of 300 primitives and 3 bands of 200 share the
    // same 600-value buffers. The partitioned outputs are released here too, because they depend
    // on the same count, but they are allocated only for a program that needs them.
    if (u != c[kCountValues]) {
        c[kCountValues] = -1;
        for (int k : {kMbTop, kMbBottom, kMbDirectTop, kMbDirectBottom, kMbPartitionedTop, kMbPartitionedBottom,
                      kMbPartitionedDirectTop, kMbPartitionedDirectBottom}) {
            release_device(b[k]);
        }
        allocate_device(b[kMbTop], per_band, "eb_mb top alloc");
        allocate_device(b[kMbBottom], per_band, "eb_mb bot alloc");
        allocate_device(b[kMbDirectTop], per_band, "eb_mb direct top alloc");
        allocate_device(b[kMbDirectBottom], per_band, "eb_mb direct bot alloc");
        c[kCountValues] = u;
    }
    if (partition && b[kMbPartitionedTop] == 0) {
        allocate_device(b[kMbPartitionedTop], per_band, "eb_mb partitioned top alloc");
        allocate_device(b[kMbPartitionedBottom], per_band, "eb_mb partitioned bot alloc");
        allocate_device(b[kMbPartitionedDirectTop], per_band, "eb_mb partitioned direct top alloc");
        allocate_device(b[kMbPartitionedDirectBottom], per_band, "eb_mb partitioned direct bot alloc");
    }
    zero_device(b[kMbTop], per_band, "eb_mb top zero");
    zero_device(b[kMbBottom], per_band, "eb_mb bot zero");
    zero_device(b[kMbDirectTop], per_band, "eb_mb direct top zero");
    zero_device(b[kMbDirectBottom], per_band, "eb_mb direct bot zero");
    if (partition) {
        zero_device(b[kMbPartitionedTop], per_band, "eb_mb partitioned top zero");
        zero_device(b[kMbPartitionedBottom], per_band, "eb_mb partitioned bot zero");
        zero_device(b[kMbPartitionedDirectTop], per_band, "eb_mb partitioned direct top zero");
        zero_device(b[kMbPartitionedDirectBottom], per_band, "eb_mb partitioned direct bot zero");
    }
    // Sized by primitives alone, so it has its own count and survives a change in the number of
    // bands.
    ensure_floats(b[kMbSunlit], c[kCountPrimitives], n, "eb_mb sunlit fraction alloc");
    zero_device(b[kMbSunlit], static_cast<size_t>(n) * sizeof(float), "eb_mb sunlit fraction zero");
    // The sun and the sky key on the band count; absent spectra are zeros.
    if (bands != c[kCountBands] || b[kMbSun] == 0 || b[kMbSky] == 0) {
        c[kCountBands] = -1;
        release_device(b[kMbSun]);
        release_device(b[kMbSky]);
        allocate_device(b[kMbSun], static_cast<size_t>(bands) * sizeof(float), "eb_mb sun_irr alloc");
        allocate_device(b[kMbSky], static_cast<size_t>(bands) * sizeof(float), "eb_mb sky_diff alloc");
        c[kCountBands] = bands;
    }
    if (request.sun_irradiance != nullptr) {
        upload_floats(b[kMbSun], request.sun_irradiance, bands, "eb_mb sun_irr upload");
    } else {
        zero_device(b[kMbSun], static_cast<size_t>(bands) * sizeof(float), "eb_mb sun_irr zero");
    }
    if (request.sky_diffuse_radiance != nullptr) {
        upload_floats(b[kMbSky], request.sky_diffuse_radiance, bands, "eb_mb sky_diff upload");
    } else {
        zero_device(b[kMbSky], static_cast<size_t>(bands) * sizeof(float), "eb_mb sky_diff zero");
    }
    const bool directional = request.sky_directional_table != nullptr;
    if (directional) {
        // The slot is the one tied to the shared constants at the top, so its stored count must
        // always describe the buffer really held there. Going through ensure_floats keeps the two
        // in step.
        ensure_floats(b[kMbDirectionalSky], c[kCountSky], request.sky_directional_count, "eb_mb directional sky alloc");
        upload_floats(b[kMbDirectionalSky], request.sky_directional_table, request.sky_directional_count,
                      "eb_mb directional sky upload");
    }
    if (albedos) {
        ensure_floats(b[kMbAlbedos], c[kCountAlbedos], request.sw_albedos_count, "eb_mb sw_albedos alloc");
        upload_floats(b[kMbAlbedos], request.sw_albedos, request.sw_albedos_count, "eb_mb sw_albedos upload");
    }
    if (split) {
        // The three arrays share one count, so they are replaced together. The new count is stored
        // only after the third allocation, and a failure partway makes the next split request
        // start over.
        if (request.split_count != c[kCountSplit] || b[kMbFront] == 0 || b[kMbBack] == 0 || b[kMbTransmittance] == 0) {
            c[kCountSplit] = -1;
            for (int k : {kMbFront, kMbBack, kMbTransmittance}) release_device(b[k]);
            const size_t bytes = static_cast<size_t>(request.split_count) * sizeof(float);
            allocate_device(b[kMbFront], bytes, "eb_mb sw_reflectance alloc");
            allocate_device(b[kMbBack], bytes, "eb_mb sw_back_reflectance alloc");
            allocate_device(b[kMbTransmittance], bytes, "eb_mb sw_transmittance alloc");
            c[kCountSplit] = request.split_count;
        }
        upload_floats(b[kMbFront], request.sw_reflectance, request.split_count, "eb_mb sw_reflectance upload");
        upload_floats(b[kMbBack], request.sw_back_reflectance, request.split_count, "eb_mb sw_back_reflectance upload");
        upload_floats(b[kMbTransmittance], request.sw_transmittance, request.split_count,
                      "eb_mb sw_transmittance upload");
    }

    if (params_ == 0) ensure_launch_buffers(1, std::max(part.num_bands, 1));
    programs::EnergyBalanceTail tail;
    tail.samples = request.n_samples;
    const Direction3 sun = normalisable_direction(request.sun_dir, "sun direction");
    std::copy(sun.begin(), sun.end(), tail.sun_direction);
    tail.bands = bands;
    // As on the CPU, an absent sun is none (nor a sunlit share) and an absent
    // sky the table or the scene's own.
    tail.band_sun_irradiance = request.sun_irradiance != nullptr ? b[kMbSun] : 0;
    tail.band_sky_diffuse_radiance = request.sky_diffuse_radiance != nullptr ? b[kMbSky] : 0;
    tail.directional_sky = directional ? b[kMbDirectionalSky] : 0;
    tail.band_top = b[kMbTop];
    // The bottom arrays were allocated and cleared regardless; a one-sided run leaves them out by
    // passing zero addresses, as the partitioned ones below do without a partition.
    tail.band_bottom = two_sided ? b[kMbBottom] : 0;
    tail.direct_top = b[kMbDirectTop];
    tail.direct_bottom = two_sided ? b[kMbDirectBottom] : 0;
    tail.sunlit_fraction = b[kMbSunlit];
    tail.partitioned_top = partition ? b[kMbPartitionedTop] : 0;
    tail.partitioned_bottom = partition && two_sided ? b[kMbPartitionedBottom] : 0;
    tail.partitioned_direct_top = partition ? b[kMbPartitionedDirectTop] : 0;
    tail.partitioned_direct_bottom = partition && two_sided ? b[kMbPartitionedDirectBottom] : 0;
    tail.band_sw_albedos = albedos ? b[kMbAlbedos] : 0;
    tail.sw_reflectance = split ? b[kMbFront] : 0;
    tail.sw_back_reflectance = split ? b[kMbBack] : 0;
    tail.sw_transmittance = split ? b[kMbTransmittance] : 0;
    tail.max_depth = request.max_depth;
    tail.first_band = request.band_offset;
    // Cleared once for all passes of this group. In a split request each group clears it again,
    // which is why the caller's loop reads the flags after every group.
    tail.transport_status = clear_transport_status();
    const std::int32_t width = part.max_mesh_triangles;
    const std::int32_t height = part.instance_count;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error(std::string("EB multiband RRT: ") + kNoInstanceTables);
    }
    // Started after the uploads and stopped before the downloads, so dispatch time covers the
    // passes alone.
    const auto dispatch_clock = std::chrono::steady_clock::now();
    LaunchParams block;
    // Same division into sample and row spans as the single-band run, with the pipeline and
    // binding table chosen above.
    run_row_passes(request.n_samples, width, height, [&](const RowSpan& span, bool) {
        tail.first_sample = span.first_sample;
        tail.first_instance = span.first_row;
        tail.pass_samples = span.samples;
        programs::write_energy_balance_launch(block, part, tail);
        launch_pass(*pipeline, context_->stream(), params_, &block, sizeof block, *sbt, width, span.rows, 1,
                    {"params eb_mb", "launch eb_mb", "sync eb_mb"});
    });
    out.execution.dispatch_seconds = seconds_since(dispatch_clock);
    // A failed path is no smaller irradiance: the caller raises, as on the CPU.
    out.native_error_flags = transport_failures();
    // Returns before any download, so the output vectors keep whatever the caller passed in.
    if (out.native_error_flags != 0) return out.execution;

    const auto un = static_cast<size_t>(u);
    download_floats(out.top, b[kMbTop], un, "download eb_mb top");
    if (two_sided) {
        download_floats(out.bottom, b[kMbBottom], un, "download eb_mb bot");
    } else {
        out.bottom.clear();
    }
    download_floats(out.direct_top, b[kMbDirectTop], un, "download eb_mb direct top");
    if (two_sided) {
        download_floats(out.direct_bottom, b[kMbDirectBottom], un, "download eb_mb direct bot");
    } else {
        out.direct_bottom.clear();
    }
    download_floats(out.sunlit_fraction, b[kMbSunlit], static_cast<size_t>(n), "download eb_mb sunlit fraction");
    // Set to n zeros on each completed run, so without a partition it still has one entry per
    // primitive, all marked not valid.
    out.partition_valid.assign(static_cast<size_t>(n), 0);
    if (!partition) {
        out.partitioned_top.clear();
        out.partitioned_bottom.clear();
        out.partitioned_direct_top.clear();
        out.partitioned_direct_bottom.clear();
        return out.execution;
    }
    download_floats(out.partitioned_top, b[kMbPartitionedTop], un, "download eb_mb partitioned top");
    download_floats(out.partitioned_direct_top, b[kMbPartitionedDirectTop], un,
                    "download eb_mb partitioned direct top");
    if (two_sided) {
        download_floats(out.partitioned_bottom, b[kMbPartitionedBottom], un, "download eb_mb partitioned bot");
        download_floats(out.partitioned_direct_bottom, b[kMbPartitionedDirectBottom], un,
                        "download eb_mb partitioned direct bot");
    } else {
        out.partitioned_bottom.clear();
        out.partitioned_direct_bottom.clear();
    }
    const std::vector<std::int32_t> materials = scene.get_primitive_mat_ids();
    // `p` below indexes both this map and partition_valid, which has n entries, so a longer map
    // would write past its end and a shorter one would leave primitives unexamined.
    if (materials.size() != static_cast<size_t>(n)) {
        throw std::runtime_error("absorption partition primitive material map is malformed");
    }
    const auto& bindings = description.materials().textures().bindings();
    // A primitive is valid when its material has at least one binding with quantity 6. For
    // materials {2, 5, 2} and one such binding on material 5, the result is {0, 1, 0}. Repeated
    // bindings only write the same 1 again.
    for (size_t p = 0; p < materials.size(); ++p) {
        for (const TextureBinding& binding : bindings) {
            if (binding.material_id == materials[p] && binding.quantity == 6) out.partition_valid[p] = 1;
        }
    }
    return out.execution;
}

}  // namespace orvik::optix
