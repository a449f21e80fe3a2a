// The Turbid leaf reverse-transfer launch of a built scene on OptiX.
#include "backends/optix/transport/turbid_leaf_rrt.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/programs/turbid_leaf_launch.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "core/energy_balance_arguments.h"
#include "core/optical_backward_result.h"
#include "core/requests/path_depths.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "core/scene/native_field_scene.h"
#include "core/sha256.h"
#include "core/unit_direction.h"

namespace orvik::optix {

namespace {

// Slots of the Simulator's leaf buffers, grouped by what sizes them.
enum LeafBuffer : int {
    // Slots 0 to 5 hold per-sample data and grow as one group under kCapSamples. The order of the
    // enumerators is free, but their number is not: the last slot is 18, which matches the 19
    // entries of the array that grow() takes.
    kPositions,
    kNormals,
    kMediumIds,
    kInstanceIds,
    kActiveOffsets,
    kSunlit,
    kActiveMedia,
    kActiveInstances,
    kSun,
    kSky,
    kTop,
    kBottom,
    kDirectTop,
    kDirectBottom,
    kFront,
    kBack,
    kTransmittance,
    // This slot and the next belong to no capacity group. refresh_instance_copy frees and uploads
    // them anew, unless the caller supplies its own device address for the array.
    kInstanceRadiance,
    kInstanceEmissivity,
};
// Index into tvl_capacities_. The units differ: samples n, values n * bands, bands, expanded
// active entries, and optics media * bands.
enum LeafCapacity : int { kCapSamples, kCapValues, kCapBands, kCapActive, kCapOptics };

// One buffer of a grow-only group: its slot, bytes per unit of the group's
// need (plus a fixed extra) and allocation tag.
struct GroupBuffer {
    int slot;
    std::uint64_t unit_bytes;
    // Bytes added once, whatever the need. The active offsets use it for their closing entry: 100
    // samples need 101 offsets, so 4 * 100 + 4 = 404 bytes.
    std::uint64_t extra_bytes;
    const char* tag;
};

// Frees and reallocates the group's buffers together when `need` exceeds
// the stored capacity, which then becomes `need`; a failed reallocation
// leaves the capacity 0 so that the next call redoes it.
template <size_t N>
void grow(std::array<CUdeviceptr, 19>& buffers, std::uint64_t& capacity, std::uint64_t need,
          const GroupBuffer (&group)[N]) {
    // A need of 0 never allocates, so a group's slots may hold no buffer, or one left from an
    // earlier call. Users of the active lists must therefore test their count and not the slot.
    if (need <= capacity) return;
    capacity = 0;
    // Old contents are not carried over, so a caller has to write each buffer after growing it.
    // Releasing the whole group first also keeps the old and new blocks from taking up device
    // memory together.
    for (const GroupBuffer& b : group) release_device(buffers[b.slot]);
    for (const GroupBuffer& b : group) allocate_device(buffers[b.slot], b.unit_bytes * need + b.extra_bytes, b.tag);
    capacity = need;
}

// The value is set byte by byte, so it suits patterns that repeat in each byte: 0 gives 0.0f or
// integer 0, and 0xFF gives -1 in a 32-bit integer.
void fill(CUdeviceptr address, int byte, std::uint64_t bytes, const char* tag) {
    cuda_check(cudaMemset(reinterpret_cast<void*>(address), byte, bytes), tag);
}

// `count` is in floats, not bytes. The vector takes exactly that size, so a longer result from an
// earlier call is cut down.
void download(std::vector<float>& out, CUdeviceptr address, std::uint64_t count, const char* tag) {
    out.resize(count);
    cuda_check(
        cudaMemcpy(out.data(), reinterpret_cast<const void*>(address), count * sizeof(float), cudaMemcpyDeviceToHost),
        tag);
}

// The Simulator's copy of a per-instance array: freed, then uploaded again
// when the request has it and the scene has instances.
void refresh_instance_copy(CUdeviceptr& copy, const float* values, std::int32_t instances, const char* tag) {
    // The release stands before the early return so that the values of an earlier request do not
    // stay behind for a request that passes none.
    release_device(copy);
    if (values == nullptr || instances <= 0) return;
    upload_device(copy, values, static_cast<size_t>(instances) * sizeof(float), tag);
}

constexpr char kResidentMappingRefusal[] = "invalid resident OptiX Turbid radiation sample mapping";

// The per-owner arrays name media and instances of the scene, and the
// resident owner offsets rise from 0 to the request's samples with as many
// expanded active entries as the request sizes its lists for: otherwise the
// unpacking would read past the resident samples or write past the lists.
void check_resident_mapping(const TurbidLeafRrtDeviceInputs& in, const TurbidLeafRrtRequest& request,
                            std::int64_t media, std::int64_t instances) {
    const std::uint32_t owners = in.owner_count;
    // Null list pointers are accepted when no active entry is listed, since nothing is then read
    // through them.
    const bool lists =
        in.owner_active_count == 0 || (in.owner_active_media != nullptr && in.owner_active_instances != nullptr);
    // The 32-bit limits belong here because both counts are cast to int32 just below; a larger
    // count would turn negative. Reading owner_active_offsets[0] relies on the caller having
    // checked that pointer for null.
    if (in.resident_samples == 0 || !lists || in.owner_active_offsets[0] != 0 ||
        owners > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        in.owner_active_count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument(kResidentMappingRefusal);
    }
    // Owners are presented as if they were samples, one row each, so that the index check used for
    // host requests also covers the owner arrays.
    TurbidLeafRrtRequest per_owner;
    per_owner.n = static_cast<std::int32_t>(owners);
    per_owner.n_active = static_cast<std::int32_t>(in.owner_active_count);
    per_owner.medium_ids = in.owner_transport_media;
    per_owner.instance_ids = in.owner_transport_instances;
    per_owner.active_medium_offsets = in.owner_active_offsets;
    per_owner.active_medium_ids = in.owner_active_media;
    per_owner.active_instance_ids = in.owner_active_instances;
    check_turbid_leaf_rrt_indices(per_owner, media, instances);

    // Entries k and k + 1 bound the samples of owner k, which is why there is one offset more than
    // there are owners. The array lives on the device and has to be copied back to be checked.
    std::vector<std::uint64_t> offsets(static_cast<size_t>(owners) + 1);
    cuda_check(cudaMemcpy(offsets.data(), reinterpret_cast<const void*>(in.resident_owner_offsets),
                          offsets.size() * sizeof(std::uint64_t), cudaMemcpyDeviceToHost),
               "tvl owner offsets download");
    bool rising = offsets.front() == 0 && offsets.back() == static_cast<std::uint64_t>(request.n);
    std::uint64_t expanded = 0;
    // Each sample of an owner repeats that owner's active row, so the total is samples times row
    // length, summed over owners. With sample offsets 0, 2, 5 and active offsets 0, 1, 3 that is 2
    // * 1 + 3 * 2 = 8, and the request must have n = 5 and n_active = 8. A falling offset wraps
    // the unsigned difference, but it also clears `rising`, which ends the loop and refuses the
    // mapping whatever the sum.
    for (std::uint32_t k = 0; rising && k < owners; ++k) {
        rising = offsets[k] <= offsets[k + 1];
        expanded += (offsets[k + 1] - offsets[k]) *
                    static_cast<std::uint64_t>(in.owner_active_offsets[k + 1] - in.owner_active_offsets[k]);
    }
    if (!rising || expanded != static_cast<std::uint64_t>(std::max(request.n_active, 0))) {
        throw std::invalid_argument(kResidentMappingRefusal);
    }
}

}  // namespace

// Packs the addresses for a launch whose samples already lie on the device. The owner pointers are
// borrowed from `optics`, which must stay alive and unchanged until the launch has returned. The
// active count is taken from the media list, so the instance list has to be equally long.
TurbidLeafRrtDeviceInputs resident_leaf_inputs(CUdeviceptr samples, CUdeviceptr owner_offsets,
                                               std::uint32_t owner_count,
                                               const turbid::TurbidRadiationMediumOptics& optics) {
    TurbidLeafRrtDeviceInputs in;
    in.resident_samples = samples;
    in.resident_owner_offsets = owner_offsets;
    in.owner_transport_media = optics.owner_transport_media.data();
    in.owner_transport_instances = optics.owner_transport_instances.data();
    in.owner_active_offsets = optics.active_offsets.data();
    in.owner_active_media = optics.active_transport_media.data();
    in.owner_active_instances = optics.active_transport_instances.data();
    in.owner_count = owner_count;
    in.owner_active_count = static_cast<std::uint32_t>(optics.active_transport_media.size());
    return in;
}

// Host entry point: it passes neither prepared parameters nor device inputs, so the launch reads
// the request's host arrays and the scene's own parameters, and the results are copied into `out`.
// Transport errors come back as flags in `out` instead of an exception, unlike in
// run_turbid_leaf_rrt_device.
ExecutionRecord Simulator::run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                               TurbidLeafRrtResult& out) {
    // The field program first: an unbuilt scene without requirements reports them.
    const SceneDescription& description = scene;
    {
        const NativeFieldScene native(description);
        description.field_program_state().native_requirements(native.data());
    }
    const backend::FieldProgramRequirements compiler = description.field_program_state().compiler_requirements();
    backend::FieldProgramSelection selection;
    selection.selected = true;
    selection.compiler = compiler;
    // The key includes a hash of the program source, so a changed source gives a different key. It
    // is compared with the scene's requirements before any launch work starts.
    selection.program =
        backend::make_native_program_key("optix", "turbid", compiler.workflow, backend::kFieldKindReconstructed, 128,
                                         sha256_hex(load_program_source("energy_balance_radiation")));
    compiler.check_covered_by(selection.program);

    const TurbidLeafRrtDeviceResult device = launch_turbid_leaf_rrt(scene, request, nullptr, nullptr);
    out.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowRadiationFieldProcess,
                                            kTurbidLeafRrtExecutorOptix, &selection, -1.0, -1.0);
    out.native_error_flags = device.native_error_flags;
    // The execution record is already set at this point, but the result vectors are not touched:
    // after a failed walk they hold whatever the caller had in them, so the flags must be read
    // first.
    if (out.native_error_flags != 0) return out.execution;
    // Widened before multiplying, so the product is formed in 64 bits. The four irradiance arrays
    // have this size, while the sunlit probability has one value per sample and no band axis.
    const auto values = static_cast<std::uint64_t>(device.samples) * static_cast<std::uint64_t>(device.bands);
    download(out.top, device.top, values, "download tvl top");
    download(out.bottom, device.bottom, values, "download tvl bot");
    download(out.direct_top, device.direct_top, values, "download tvl direct top");
    download(out.direct_bottom, device.direct_bottom, values, "download tvl direct bot");
    download(out.sunlit_probability, device.sunlit_probability, static_cast<std::uint64_t>(device.samples),
             "download tvl sunlit probability");
    return out.execution;
}

// Leaves the results on the device and returns their addresses. They point into the Simulator's
// own leaf buffers, so the caller must not free them and has to use them before the next leaf
// launch, which zeroes or reallocates them.
TurbidLeafRrtDeviceResult Simulator::run_turbid_leaf_rrt_device(SceneManager& scene,
                                                                const TurbidLeafRrtRequest& request,
                                                                const SceneLaunchParams* prepared,
                                                                const TurbidLeafRrtDeviceInputs* device) {
    const TurbidLeafRrtDeviceResult result = launch_turbid_leaf_rrt(scene, request, prepared, device);
    // What the CPU radiation stage raises: a failed walk is no smaller irradiance.
    if (result.native_error_flags != 0) {
        throw std::runtime_error(native_transport_error_message(result.native_error_flags));
    }
    return result;
}

// Shared core of both entry points. It checks the request, sets up the pipeline, grows and fills
// the buffers, then traces the rays in passes. Inputs come either from host arrays or from
// resident device samples, and from the buffer filling onwards both routes use the same slots. The
// result holds addresses in those slots together with the error flags of the walk.
TurbidLeafRrtDeviceResult Simulator::launch_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                                            const SceneLaunchParams* prepared,
                                                            const TurbidLeafRrtDeviceInputs* device) {
    const TurbidLeafRrtDeviceInputs none;
    const TurbidLeafRrtDeviceInputs& in = device != nullptr ? *device : none;
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    const std::int32_t n = request.n;
    const std::int32_t bands = request.n_bands;
    if (n < 1 || bands < 1 || request.rays_per_sample < 1) {
        throw std::runtime_error("run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    }
    if (!reverse_transfer_depth_valid(request.max_depth)) {
        throw std::runtime_error("run_turbid_leaf_rrt: max_depth must not be negative");
    }
    const bool resident = in.resident();
    // The two input modes need different arrays. Resident mode takes the owner arrays and ignores
    // the request's sample pointers. Host mode needs positions, normals and medium ids, plus the
    // active lists when n_active is above 0; instance ids and active offsets may be null there and
    // are replaced by defaults further down.
    const bool inputs =
        resident ? in.resident_owner_offsets != 0 && in.owner_count > 0 && in.owner_transport_media != nullptr &&
                       in.owner_transport_instances != nullptr && in.owner_active_offsets != nullptr
                 : request.positions != nullptr && request.normals != nullptr && request.medium_ids != nullptr &&
                       (request.n_active <= 0 ||
                        (request.active_medium_ids != nullptr && request.active_instance_ids != nullptr));
    if (!inputs) throw std::runtime_error("run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    SceneLaunchParams part;
    // Prepared parameters are copied, so the caller's block stays unchanged. Otherwise the block
    // is zeroed first, so that a field fill_launch_params does not set reads as 0 and not as stack
    // contents.
    if (prepared != nullptr) {
        part = *prepared;
    } else {
        std::memset(static_cast<void*>(&part), 0, sizeof part);
        scene.fill_launch_params(part);
    }
    // Taken from the launch parameters that the programs will see. It serves both as the limit for
    // medium indices and as the row count of the optics arrays.
    const std::int32_t media = part.optical_turbid_medium_count;
    if (media < 1) throw std::runtime_error("run_turbid_leaf_rrt: scene has no optical turbid media");
    // The programs read the scene's primitive temperatures and emissivities:
    // a request's own would be ignored.
    if (request.primitive_temperatures != nullptr || request.primitive_emissivities != nullptr) {
        throw std::runtime_error(
            "run_turbid_leaf_rrt: per-primitive temperatures and emissivities of a request are not available in this "
            "build");
    }
    // The outputs are indexed band x samples + sample in 32 bits on the device.
    const std::uint64_t values = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bands);
    if (values > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error("run_turbid_leaf_rrt: n * n_bands of " + std::to_string(values) +
                                 " values exceeds native device indexing");
    }
    // Index values the program would follow outside its arrays and tables.
    if (resident) {
        check_resident_mapping(in, request, media, scene.num_instances());
    } else {
        // The copy lets null offsets be replaced by n + 1 zeros, which describe an empty row for
        // each sample, without changing the request. The upload below writes the same zeros to the
        // device, so what is checked is what is launched. `no_rows` has to outlive the check
        // because the copy points into it.
        TurbidLeafRrtRequest checked = request;
        const std::vector<std::int32_t> no_rows(static_cast<size_t>(n) + 1, 0);
        if (checked.active_medium_offsets == nullptr) checked.active_medium_offsets = no_rows.data();
        check_turbid_leaf_rrt_indices(checked, media, scene.num_instances());
        // A NaN normal or sun direction is carried into every sample's result.
        check_turbid_leaf_rrt_values(request);
    }
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();

    init();
    build_tvl_pipeline();
    refresh_eb_raygen_sbt(scene, tvl_raygen_group_, tvl_raygen_record_, tvl_sbt_, "sbt rg tvl", "sbt rg tvl up");

    const bool directional = request.sky_directional_table != nullptr;
    // A table passed without a declared shape counts as 0 elements and is refused, since bands is
    // at least 1. Three bands need 3 * 512 = 1536 values. The comparison is made in 64 bits.
    if (directional && static_cast<std::int64_t>(request.shapes.sky_directional_table
                                                     ? shape_element_count(*request.shapes.sky_directional_table)
                                                     : std::uint64_t{0}) != std::int64_t{bands} * 512) {
        throw std::runtime_error("run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    }

    // Grow-only buffers.
    auto& b = tvl_buffers_;
    auto& c = tvl_capacities_;
    const auto un = static_cast<std::uint64_t>(n);
    constexpr std::uint64_t f = sizeof(float);
    // Capacities persist between calls: after 1000 samples a call with 400 reuses all six buffers,
    // and one with 1500 replaces all six. Buffers can thus be longer than this request, so the
    // copies and fills below use the request's sizes and not the capacities.
    grow(b, c[kCapSamples], un,
         {GroupBuffer{kPositions, 3 * f, 0, "tvl positions alloc"},
          GroupBuffer{kNormals, 3 * f, 0, "tvl normals alloc"}, GroupBuffer{kMediumIds, 4, 0, "tvl medium ids alloc"},
          GroupBuffer{kInstanceIds, 4, 0, "tvl instance ids alloc"},
          GroupBuffer{kActiveOffsets, 4, 4, "tvl active offsets alloc"},
          GroupBuffer{kSunlit, f, 0, "tvl sunlit probability alloc"}});
    // A negative count is treated as 0. The grow call then returns at once and the two slots may
    // still hold lists of an earlier call, which is why address 0 is passed in their place
    // wherever `active` is 0.
    const auto active = static_cast<std::uint64_t>(std::max(request.n_active, 0));
    grow(b, c[kCapActive], active,
         {GroupBuffer{kActiveMedia, 4, 0, "tvl active medium ids alloc"},
          GroupBuffer{kActiveInstances, 4, 0, "tvl active instance ids alloc"}});
    grow(b, c[kCapBands], static_cast<std::uint64_t>(bands),
         {GroupBuffer{kSun, f, 0, "tvl sun alloc"}, GroupBuffer{kSky, f, 0, "tvl sky alloc"}});
    grow(b, c[kCapValues], values,
         {GroupBuffer{kTop, f, 0, "tvl top alloc"}, GroupBuffer{kBottom, f, 0, "tvl bot alloc"},
          GroupBuffer{kDirectTop, f, 0, "tvl direct top alloc"},
          GroupBuffer{kDirectBottom, f, 0, "tvl direct bot alloc"}});
    const std::uint64_t optics = static_cast<std::uint64_t>(media) * static_cast<std::uint64_t>(bands);
    grow(b, c[kCapOptics], optics,
         {GroupBuffer{kFront, f, 0, "tvl medium reflectance alloc"},
          GroupBuffer{kBack, f, 0, "tvl medium back reflectance alloc"},
          GroupBuffer{kTransmittance, f, 0, "tvl medium transmittance alloc"}});

    // Every sample input is written again (unpacked or uploaded), so nothing
    // of an earlier call (also a refused one) reaches this launch.
    if (resident) {
        const size_t owners = in.owner_count;
        // The offsets arrive as signed 32-bit integers and the mapping gets them as unsigned,
        // hence the copy. It covers owners + 1 entries and stays in scope until the unpacking has
        // run.
        const std::vector<std::uint32_t> owner_active_offsets(in.owner_active_offsets,
                                                              in.owner_active_offsets + owners + 1);
        const size_t listed = in.owner_active_count;
        backend::ResidentRadiationSampleMapping mapping;
        mapping.samples = in.resident_samples;
        mapping.owner_offsets = in.resident_owner_offsets;
        mapping.sample_count = static_cast<std::uint32_t>(n);
        mapping.owner_count = in.owner_count;
        mapping.owner_medium = {in.owner_transport_media, owners};
        mapping.owner_instance = {in.owner_transport_instances, owners};
        mapping.owner_active_offsets = owner_active_offsets;
        // With nothing listed the pointers may be null, so the mapping keeps its default empty
        // lists.
        if (listed > 0) {
            mapping.active_media = {in.owner_active_media, listed};
            mapping.active_instances = {in.owner_active_instances, listed};
        }
        // Writes into the same sample slots that the host branch uploads to, so the launch below
        // does not depend on the mode. The sizes hold because check_resident_mapping has matched
        // the offsets against n and n_active, from which the slots were grown.
        backend::unpack_resident_radiation_samples(
            mapping, {b[kPositions], b[kNormals], b[kMediumIds], b[kInstanceIds], b[kActiveOffsets],
                      active > 0 ? b[kActiveMedia] : 0, active > 0 ? b[kActiveInstances] : 0});
    } else {
        copy_to_device(b[kPositions], request.positions, 3 * un * f, "tvl positions upload");
        std::vector<float> unit_normals;
        // `unit_normals` is storage lent to with_unit_normals for the rescaled vectors. It is
        // declared outside the call so that the data is still there while the copy reads it.
        copy_to_device(b[kNormals], with_unit_normals(request, unit_normals).normals, 3 * un * f, "tvl normals upload");
        copy_to_device(b[kMediumIds], request.medium_ids, 4 * un, "tvl medium ids upload");
        if (request.active_medium_offsets != nullptr) {
            copy_to_device(b[kActiveOffsets], request.active_medium_offsets, 4 * un + 4, "tvl active offsets upload");
        } else {
            fill(b[kActiveOffsets], 0, 4 * un + 4,
                 "tvl active offsets reset");  // no row: each sample in its own medium
        }
        if (active > 0) {
            copy_to_device(b[kActiveMedia], request.active_medium_ids, 4 * active, "tvl active medium ids upload");
            copy_to_device(b[kActiveInstances], request.active_instance_ids, 4 * active,
                           "tvl active instance ids upload");
        }
        if (request.instance_ids != nullptr) {
            copy_to_device(b[kInstanceIds], request.instance_ids, 4 * un, "tvl instance ids upload");
        } else {
            // All bytes 0xFF make each id -1. Index 0 would instead name a real instance.
            fill(b[kInstanceIds], 0xFF, 4 * un, "tvl instance ids reset");
        }
    }
    const auto band_bytes = static_cast<std::uint64_t>(bands) * f;
    // A missing sun or sky means zero irradiance or radiance. The zeros have to be written,
    // because the buffer may still hold the spectrum of an earlier call.
    if (request.sun_irradiance != nullptr) {
        copy_to_device(b[kSun], request.sun_irradiance, band_bytes, "tvl sun upload");
    } else {
        fill(b[kSun], 0, band_bytes, "tvl sun zero");
    }
    if (request.sky_diffuse_radiance != nullptr) {
        copy_to_device(b[kSky], request.sky_diffuse_radiance, band_bytes, "tvl sky upload");
    } else {
        fill(b[kSky], 0, band_bytes, "tvl sky zero");
    }
    // The directional sky buffer is the multiband launch's: both keep its count.
    CUdeviceptr& sky_table = eb_mb_buffers_[kSharedDirectionalSkyBuffer];
    std::int32_t& sky_count = eb_mb_counts_[kSharedDirectionalSkyCount];
    const std::int32_t table_values = bands * 512;
    if (directional) {
        // Unlike the grow-only groups, this buffer is replaced on any change of size, also a
        // smaller one: going from 3 bands to 2 changes 1536 values to 1024. The count is set to -1
        // before the release, so that a failed allocation cannot leave a count that seems to match
        // a buffer already freed.
        if (table_values != sky_count || sky_table == 0) {
            sky_count = -1;
            release_device(sky_table);
            allocate_device(sky_table, static_cast<size_t>(table_values) * sizeof(float), "tvl directional sky alloc");
            sky_count = table_values;
        }
        copy_to_device(sky_table, request.sky_directional_table, static_cast<std::uint64_t>(table_values) * f,
                       "tvl directional sky upload");
    }
    // These have no default, unlike sun and sky, and are required in both input modes. Each array
    // holds media * bands values.
    if (request.medium_reflectance == nullptr || request.medium_back_reflectance == nullptr ||
        request.medium_transmittance == nullptr) {
        throw std::runtime_error(
            "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    }
    copy_to_device(b[kFront], request.medium_reflectance, optics * f, "tvl medium reflectance upload");
    copy_to_device(b[kBack], request.medium_back_reflectance, optics * f, "tvl medium back reflectance upload");
    copy_to_device(b[kTransmittance], request.medium_transmittance, optics * f, "tvl medium transmittance upload");
    // Done once ahead of all passes and not within them, so what one pass stores is still there
    // for the next.
    fill(b[kTop], 0, values * f, "tvl top zero");
    fill(b[kBottom], 0, values * f, "tvl bot zero");
    fill(b[kDirectTop], 0, values * f, "tvl direct top zero");
    fill(b[kDirectBottom], 0, values * f, "tvl direct bot zero");
    fill(b[kSunlit], 0, un * f, "tvl sunlit probability zero");
    const std::int32_t instances = scene.num_instances();
    // A device address from the caller takes precedence over the request's host array, which is
    // then not uploaded. The slot may keep an older copy in that case; the tail below selects the
    // caller's address, so the copy is not read.
    if (in.instance_lw_radiance == 0) {
        refresh_instance_copy(b[kInstanceRadiance], request.instance_lw_radiance, instances,
                              "tvl instance longwave radiance upload");
    }
    if (in.instance_emissivity == 0) {
        refresh_instance_copy(b[kInstanceEmissivity], request.instance_emissivity, instances,
                              "tvl instance emissivity upload");
    }

    if (params_ == 0) ensure_launch_buffers(1, std::max(part.num_bands, 1));
    programs::TurbidLeafTail tail;
    tail.bands = bands;
    // Folds the 64-bit seed into 31 bits by combining its halves, so that the high half also
    // counts. Seed 7 stays 7, while 0x0000000100000005 gives 1 ^ 5 = 4 and so repeats the random
    // stream of seed 4.
    tail.seed = static_cast<std::uint32_t>(((request.seed >> 32) ^ request.seed) & 0x7FFFFFFFULL);
    const Direction3 sun = normalisable_direction(request.sun_dir, "sun direction");
    std::copy(sun.begin(), sun.end(), tail.sun_direction);
    tail.positions = b[kPositions];
    tail.normals = b[kNormals];
    tail.medium_ids = b[kMediumIds];
    tail.instance_ids = b[kInstanceIds];
    tail.active_offsets = b[kActiveOffsets];
    tail.active_medium_ids = active > 0 ? b[kActiveMedia] : 0;
    tail.active_instance_ids = active > 0 ? b[kActiveInstances] : 0;
    tail.samples = n;
    tail.sample_bands = bands;
    tail.rays = request.rays_per_sample;
    tail.max_depth = request.max_depth;
    tail.sun_irradiance = b[kSun];
    tail.sky_diffuse_radiance = b[kSky];
    // The buffer is shared with the multiband launch and may hold that launch's table, so its
    // address is passed only when this request brought a table of its own.
    tail.directional_sky = directional ? sky_table : 0;
    tail.medium_reflectance = b[kFront];
    tail.medium_back_reflectance = b[kBack];
    tail.medium_transmittance = b[kTransmittance];
    tail.top = b[kTop];
    tail.bottom = b[kBottom];
    tail.direct_top = b[kDirectTop];
    tail.direct_bottom = b[kDirectBottom];
    tail.sunlit_probability = b[kSunlit];
    tail.thermal_mode = request.thermal_mode ? 1 : 0;
    tail.instance_lw_radiance = in.instance_lw_radiance != 0 ? in.instance_lw_radiance : b[kInstanceRadiance];
    tail.instance_emissivity = in.instance_emissivity != 0 ? in.instance_emissivity : b[kInstanceEmissivity];
    // Cleared once before the first pass and read after the last, so the flags returned at the end
    // cover the whole launch and not just its final pass.
    tail.transport_status = clear_transport_status();
    LaunchParams block;
    // Splits the rays of each sample over several launches, weighing one ray per sample as n *
    // bands units: 1000 samples and 4 bands make 4000. Each pass gets its first ray and its ray
    // count, while tail.rays keeps the total for all passes.
    run_launch_passes(request.rays_per_sample, units_per_pass(std::int64_t{n} * bands),
                      [&](std::int64_t first, std::int64_t rays) {
                          tail.first_ray = static_cast<std::int32_t>(first);
                          tail.pass_rays = static_cast<std::int32_t>(rays);
                          // The block is written again for each pass because first_ray and
                          // pass_rays have changed. The launch grid is n by bands, one cell per
                          // output value.
                          programs::write_turbid_leaf_launch(block, part, tail);
                          launch_pass(tvl_pipeline_, context_->stream(), params_, &block, sizeof block, tvl_sbt_, n,
                                      bands, 1, {"params tvl", "launch tvl", "sync tvl"});
                      });
    return {b[kTop], b[kBottom], b[kDirectTop], b[kDirectBottom], b[kSunlit], n, bands, transport_failures()};
}

}  // namespace orvik::optix
