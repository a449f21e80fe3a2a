// Energy-balance radiation transport on Vulkan: dispatches of
// energy_balance*.spv, one or more primitives per workgroup, over up to 32
// bands.
#include "backends/vulkan/transport/energy_balance.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/runtime/stopwatch.h"
#include "core/shading/material_closure.h"
#include "core/shading/sky.h"
#include "core/shading/property_resolution.h"
#include "core/shading/surface_lobes.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/check_vk.h"
#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/material_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "core/device/optical_turbid_medium_record.h"
#include "core/energy_balance_arguments.h"
#include "core/device/property_field.h"
#include "core/execution_record.h"
#include "core/optical_backward_result.h"
#include "core/requests/path_depths.h"
#include "core/transport_failure.h"
#include "core/transport/radiation_field_sample.h"
#include "core/field_program_native.h"
#include "core/runtime/interrupt_poll.h"
#include "core/scene/native_field_scene.h"
#include "core/unit_direction.h"

namespace orvik::vulkan {

namespace {

constexpr const char* kFamilyLabel = "energy balance";
// The total less one, because the acceleration structure has a binding of its own. The remaining
// bindings are storage buffers written from binding 1 upward, and this count must match the list
// handed to write_storage_buffers.
constexpr uint32_t kStorageBindings = ENERGY_BALANCE_BINDING_COUNT - 1;
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Tested against the quantities the compiler asks for: when this bit is set, the multiband run
// takes the partition program and fills the four partitioned outputs.
constexpr uint64_t kAbsorptionPartitionBit = uint64_t{1} << quantity::kRadiationFieldExtra;

// The buffer slots, in their order in EnergyBalanceBuffers.
enum BalanceSlot : size_t {
    // Slot numbers index the kept buffers and are not shader bindings. kBalanceTop, for instance,
    // is slot 11 but is the eighth storage buffer written, so it lands on binding 8. A new slot
    // needs a place here and its own entry in the descriptor list of run_energy_balance_device.
    kBalancePrimitives,
    kBalanceInstanceOffsets,
    kBalanceTemperatures,
    kBalanceEmissivities,
    kBalanceAlbedos,
    kBalanceSun,
    kBalanceSky,
    kBalanceSkyTable,
    kBalanceFrontReflectance,
    kBalanceBackReflectance,
    kBalanceTransmittance,
    kBalanceTop,
    kBalanceBottom,
    kBalanceSunlit,
    kBalanceMediumIds,
    kBalanceMedia,
    kBalanceSpectral,
    kBalanceMaterials,
    kBalanceEmitters,
    kBalanceTextures,
    kBalanceTexels,
    kBalanceTextureWavelengths,
    kBalanceDirectTop,
    kBalanceDirectBottom,
    kBalancePartitionedTop,
    kBalancePartitionedBottom,
    kBalancePartitionedDirectTop,
    kBalancePartitionedDirectBottom,
    kBalanceCarried,
    kBalanceStatus,
};
// Ties the enum to the size of the slots array, so adding a slot on one side alone stops the build
// instead of indexing past the array.
static_assert(kBalanceStatus + 1 == EnergyBalanceBuffers::slot_count);

// values, or `fallback` when empty.
const std::vector<float>& or_else(const std::vector<float>& values, const std::vector<float>& fallback) {
    // Returns a reference to one of its arguments, so both must outlive the result. Callers pass
    // named vectors as the fallback; a temporary there would dangle as soon as the result is bound
    // to a reference.
    return values.empty() ? fallback : values;
}

// Rows [first, first + rows) of a band-major array of `width` values per
// row; empty stays empty.
std::vector<float> band_rows(const std::vector<float>& values, size_t first, size_t rows, size_t width) {
    // Does not check that the rows exist, so callers validate the full length first. With 100
    // primitives per row, first = 32 and rows = 8 copy values 3200 to 3999. Passing an empty array
    // through keeps the meaning "not given" for the dispatch that receives it.
    if (values.empty()) return {};
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(first * width);
    return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(rows * width));
}

// The sky of a multiband run: the caller's radiances or table, else the
// scene's own sky as the other modules read it (their sky_radiance): its
// directional table's rows or its isotropic radiances as the caller's
// would be given, its Hosek-Wilkie sky by offset, evaluated by the program.
struct MultibandSky {
    std::vector<float> radiance;  // n_bands values
    std::vector<float> table;     // n_bands x 512 values, or empty
    // -1 means no sky of this kind; scene_sky replaces it only with an offset that is zero or
    // more.
    int32_t hosek_wilkie_offset = -1;
    std::array<float, 3> hosek_wilkie_sun{0.0f, 0.0f, 1.0f};
};

// Picks one source in a fixed order: the directional table, then the Hosek-Wilkie sky, then the
// isotropic radiances. The radiance array always comes back with one value per band, zeros where
// another source or none applies, so the caller's length check against the band count holds in
// each case.
MultibandSky scene_sky(const SceneTables& t, size_t bands) {
    MultibandSky sky;
    sky.radiance.assign(bands, 0.0f);
    const SpectralParamsView params{t.spectral_params, t.spectral_param_count};
    if (t.sky.directional_offset >= 0) {
        sky.table.assign(bands * kSkyTableValuesPerBand, 0.0f);
        for (size_t b = 0; b < bands; ++b) {
            // Each band owns a contiguous block of the parameter array, so with an offset of 100
            // and 512 values per band, band 2 starts at 1124. The product is formed in 64 bits so
            // that many bands cannot overflow the index. Band numbers here count from the scene's
            // first band, not from a chunk.
            const int64_t base = t.sky.directional_offset + static_cast<int64_t>(b) * kSkyTableValuesPerBand;
            // A band whose rows are not all in the table has no sky there.
            if (!params.contains(base, kSkyTableValuesPerBand)) continue;
            std::copy_n(t.spectral_params + base, kSkyTableValuesPerBand,
                        sky.table.begin() + static_cast<std::ptrdiff_t>(b * kSkyTableValuesPerBand));
        }
    } else if (t.sky.hosek_wilkie_offset >= 0) {
        // Only the offset and sun direction are carried over. The radiances stay zero and no table
        // is filled, since the program evaluates this sky itself.
        sky.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
        sky.hosek_wilkie_sun = t.sky.hw_sun_direction;
    } else if (t.sky.isotropic_offset >= 0) {
        for (size_t b = 0; b < bands; ++b) {
            sky.radiance[b] = static_cast<float>(params.band_value(t.sky.isotropic_offset, static_cast<int32_t>(b)));
        }
    }
    return sky;
}

// Writes a chunk's rows into row `first` of a full band-major array.
void put_rows(std::vector<float>& full, const std::vector<float>& chunk, size_t first, size_t width) {
    // An empty chunk leaves the target untouched. That is what makes the unconditional calls of
    // the multiband loop work: for a one-sided run both the chunk and the full bottom array are
    // empty. For a non-empty chunk the target must already have its full size, because nothing is
    // resized here.
    if (chunk.empty()) return;
    std::copy(chunk.begin(), chunk.end(), full.begin() + static_cast<std::ptrdiff_t>(first * width));
}

// Used for the last dispatch of a run, since its results leave the loop. The barrier makes the
// shader's writes visible to whoever comes next: the host, which downloads them, or a later
// compute pass that reads or overwrites the resident buffers. Earlier passes use record_dispatch
// and get their barrier at the start of the following pass.
void record_energy_balance_dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout,
                                    VkDescriptorSet set, const EnergyBalancePushConstants& push, DispatchGrid grid,
                                    bool resident) {
    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
    record_memory_barrier(
        cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
        resident ? VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT : VK_PIPELINE_STAGE_HOST_BIT,
        resident ? (VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT) : VK_ACCESS_HOST_READ_BIT);
}

// A count of zero gives an empty vector without touching the buffer. The read starts at byte 0, so
// a cached buffer that has grown beyond this run's needs still yields the right values.
std::vector<float> download_floats(const Buffer& buffer, size_t count) {
    std::vector<float> values(count);
    if (count > 0) buffer.download(values.data(), count * sizeof(float), 0);
    return values;
}

// The optics of the constant program, whose scenes have constant fields
// only, where the caller gave none: registered Lambertian and
// diffuse-transmitter Surfaces take their optics from their closures, as on the CPU,
// evaluated once per primitive, band and side (at the centroid; any point
// gives the same). The other programs evaluate the closures, textures and
// the absorption partition at every sample point and hit themselves.
void evaluate_constant_material_fields(const SceneTables& t, const std::vector<WorldTriangle>& triangles, size_t bands,
                                       uint32_t band_offset, std::vector<float>& front, std::vector<float>& back,
                                       std::vector<float>& transmittance) {
    // The assignment fills only the base part of the view with the compiled tables. The spectral
    // parameters belong to the derived part and have to be set separately, or the closures would
    // have no parameters to read.
    MaterialTablesView view;
    static_cast<CompiledMaterialView&>(view) = t.compiled;
    view.params = SpectralParamsView{t.spectral_params, t.spectral_param_count};
    // Stored where a closure evaluation is not valid, so that a failed evaluation stays distinct
    // from a surface that really reflects or transmits 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const size_t n = triangles.size();
    for (size_t g = 0; g < n; ++g) {
        const WorldTriangle& tri = triangles[g];
        const SceneMaterial& material = t.materials[tri.material_id];
        const int32_t model = builtin_surface_model(material.surface_model_id);
        const bool closure_optics = material.type == kMaterialRegisteredSurface &&
                                    (model == kSurfaceModelLambertian || model == kSurfaceModelDiffuseTransmitter);
        // Primitives of other materials keep what the arrays already hold, which is the albedo or
        // zero default chosen by the caller. The arrays therefore have to be filled and sized to
        // bands times primitives before this function runs. Material ids are used as indices above
        // without a check; energy_balance_primitive_records has refused bad ones by then.
        if (!closure_optics) continue;
        ShadingContext ctx;
        const Vec3f v0 = load_vec3(tri.vertex0.data());
        // The centroid is the mean of the three corners, and the texture coordinates below are
        // averaged the same way, so position and uv describe the same point.
        ctx.position = (v0 + load_vec3(tri.vertex1.data()) + load_vec3(tri.vertex2.data())) / 3.0f;
        ctx.geometric_normal = load_vec3(tri.normal.data());
        ctx.shading_normal = ctx.geometric_normal;
        ctx.uv[0] = (tri.uv0[0] + tri.uv1[0] + tri.uv2[0]) / 3.0f;
        ctx.uv[1] = (tri.uv0[1] + tri.uv1[1] + tri.uv2[1]) / 3.0f;
        ctx.has_uv = tri.has_texcoords;
        ctx.primitive_id = tri.triangle_index;
        ctx.global_primitive_id = static_cast<int32_t>(g);
        ctx.instance_index = tri.instance_index;
        ctx.material_id = tri.material_id;
        for (size_t b = 0; b < bands; ++b) {
            // The closure needs the band's number in the whole spectrum, while the output index
            // counts from the start of this chunk. With a band offset of 32, 100 primitives, b = 1
            // and g = 5, the closure is evaluated for band 33 and the result is stored at 105.
            ctx.band = static_cast<int32_t>(band_offset + b);
            ctx.band_wavelength_nm = view.band_wavelength(ctx.band);
            const size_t at = b * n + g;
            // Reflectance is evaluated once per face and goes to the matching array. Transmittance
            // has a single array, so it is taken from the front evaluation alone.
            for (const uint8_t side : {uint8_t{0}, uint8_t{1}}) {
                ctx.back_face = side;
                const ClosureEvaluation e = evaluate_surface_closure(view, material, ctx);
                (side != 0 ? back : front)[at] = e.valid ? e.side_reflectance : nan;
                if (side == 0) transmittance[at] = e.valid ? e.transmittance : nan;
            }
        }
    }
}

}  // namespace

// Gives the cross product of two edges in the mesh's own coordinates, before any instance
// transform. The vectors are not normalised: their length is twice the triangle's area, their sign
// follows the vertex order, and a degenerate triangle yields zero. The result is indexed by global
// primitive, whereas tri.triangle_index counts within the mesh, which is why the lookup goes
// through the instance to its mesh.
std::vector<Float3> triangle_object_normals(const SceneTables& tables) {
    std::vector<Float3> normals(static_cast<size_t>(std::max(tables.primitive_count, 0)));
    for (size_t g = 0; g < normals.size(); ++g) {
        const WorldTriangle& tri = tables.triangles[g];
        const MeshTable& mesh = tables.meshes[tables.instances[tri.instance_index].mesh_id];
        const int32_t* index = mesh.indices + 3 * static_cast<ptrdiff_t>(tri.triangle_index);
        const Vec3f p0 = load_vec3(mesh.vertices + 3 * static_cast<ptrdiff_t>(index[0]));
        const Vec3f n = cross(load_vec3(mesh.vertices + 3 * static_cast<ptrdiff_t>(index[1])) - p0,
                              load_vec3(mesh.vertices + 3 * static_cast<ptrdiff_t>(index[2])) - p0);
        normals[g] = {n.x, n.y, n.z};
    }
    return normals;
}

// The counting flag has no effect on the partition program, which has a single file.
// run_energy_balance_device refuses that combination before it asks for a name. The plain
// radiation case leaves the switch so that the last return also serves as the path for any other
// value.
const char* energy_balance_program_file(EnergyBalanceProgram program, bool counting) {
    switch (program) {
        case EnergyBalanceProgram::radiation_constant:
            return counting ? "energy_balance_radiation_constant_counting.spv"
                            : "energy_balance_radiation_constant.spv";
        case EnergyBalanceProgram::partition: return "energy_balance_partition.spv";
        case EnergyBalanceProgram::radiation: break;
    }
    return counting ? "energy_balance_radiation_counting.spv" : "energy_balance_radiation.spv";
}

void EnergyBalanceState::release(VkDevice device) noexcept {
    // The descriptor set was made from the family's layouts, so it is dropped before the family is
    // destroyed.
    set.reset();
    family.destroy(device);
}

// Finds the smallest power of two that is not below the sample count, capped by the workgroup
// size: 5 samples give 8 lanes if the group is that large, and 1 sample gives 1. Powers of two let
// whole primitives share a workgroup, as energy_balance_grid divides the group size by this
// number. The result depends on the run's total samples, not on those of a pass, so it stays the
// same for all passes.
uint32_t energy_balance_primitive_lanes(int32_t n_samples) {
    uint32_t lanes = 1;
    while (lanes < ENERGY_BALANCE_GROUP && static_cast<int64_t>(lanes) < n_samples) lanes *= 2;
    return lanes;
}

// Decides how a run is cut into dispatches. If a primitive's samples fit in one dispatch, only the
// primitives are split; otherwise a small range of primitives is kept and its samples are spread
// over several passes, with sums carried between them. The inner maxima guard against division by
// zero and keep the sample share at 1 or more.
EnergyBalancePasses energy_balance_passes(uint32_t n_primitives, int32_t n_samples, EnergyBalancePassLimits limits) {
    const auto samples = static_cast<uint64_t>(std::max(n_samples, 1));
    // A workgroup's samples run on one of lavapipe's threads: a primitive
    // takes at most this many per dispatch, however few the primitives.
    const uint64_t per_primitive = std::max<uint64_t>(limits.samples / std::max(limits.carry_primitives, 1u), 1);
    if (samples <= per_primitive) {
        // With a limit of 1000 samples and 10 carry primitives, a primitive may take 100 samples
        // per dispatch. A run of 50 samples therefore stays whole, and the range is 1000 / 50 = 20
        // primitives, or fewer if the scene has fewer.
        const auto range = std::min<uint64_t>(n_primitives, std::max<uint64_t>(limits.samples / samples, 1));
        return {static_cast<uint32_t>(range), static_cast<uint32_t>(samples)};
    }
    const uint64_t lanes = energy_balance_primitive_lanes(n_samples);
    // The samples of a pass are rounded down to whole rounds of the lanes. With 250 samples, a
    // share of 100 and 32 lanes, 100 / 32 * 32 gives 96 samples per pass. If the share is smaller
    // than one round, the rounding gives 0 and the maximum lifts it back to one full round, so a
    // pass always makes progress.
    return {std::min(n_primitives, std::max(limits.carry_primitives, 1u)),
            static_cast<uint32_t>(std::min(samples, std::max(lanes, per_primitive / lanes * lanes)))};
}

// A workgroup holds the group size divided by the lanes in primitives, so more samples per
// primitive mean fewer primitives per workgroup and a larger grid. The lanes must be the value
// from energy_balance_primitive_lanes, which never exceeds the group size; a larger number would
// divide down to zero.
DispatchGrid energy_balance_grid(uint32_t n_primitives, uint32_t lanes) {
    return dispatch_grid(workgroup_count(n_primitives, ENERGY_BALANCE_GROUP / lanes));
}

// Describes the whole run as one pass over all primitives and samples. The pass loop then
// overwrites the ranges and groups_x for each dispatch. The fields that depend on the scene, such
// as repetition, media, spectral counts and heights, are still zero on return, and
// run_energy_balance_device sets them.
EnergyBalancePushConstants energy_balance_push(const EnergyBalanceDispatch& dispatch, uint32_t n_primitives) {
    EnergyBalancePushConstants push{};
    push.n_primitives = n_primitives;
    push.n_samples = static_cast<uint32_t>(dispatch.n_samples);
    push.n_bands = static_cast<uint32_t>(dispatch.n_bands);
    push.band_type = static_cast<uint32_t>(dispatch.band_type);
    // The three switches share one word as bit flags. The caller-optics bit is set by the same
    // test that decides whether the closures are evaluated on the host, so the program and the
    // uploaded arrays agree on where the optics come from.
    push.faces = (dispatch.two_sided ? ENERGY_BALANCE_FACES_TWO_SIDED : 0u) |
                 (dispatch.absorbed ? ENERGY_BALANCE_FACES_ABSORBED : 0u) |
                 (energy_balance_caller_optics(dispatch) ? ENERGY_BALANCE_FACES_CALLER_OPTICS : 0u);
    push.stream_salt = ENERGY_BALANCE_STREAM_SALT;
    push.primitive_lanes = energy_balance_primitive_lanes(dispatch.n_samples);
    push.groups_x = energy_balance_grid(n_primitives, push.primitive_lanes).x;
    const Direction3 d = normalisable_direction(dispatch.sun_dir, "sun direction");
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Scales the direction to unit length. The device run has already refused a zero or non-finite
    // direction, so the division is defined there; another caller has to respect the same
    // precondition.
    push.sun_x = d[0] / length;
    push.sun_y = d[1] / length;
    push.sun_z = d[2] / length;
    // A dark sun adds nothing but its sunlit share, which is traced only when asked for.
    const bool lit =
        std::any_of(dispatch.sun_irradiance.begin(), dispatch.sun_irradiance.end(), [](float v) { return v > 0.0f; });
    // Without a given sun the flag is 0 even if the sunlit share is requested. With a given sun of
    // zero irradiance it is 1 only when that share is requested, and with any positive band it is
    // 1.
    push.sun_on = dispatch.sun_given && (lit || dispatch.sunlit_fraction != nullptr) ? 1.0f : 0.0f;
    push.sky_table_on = dispatch.sky_directional_table.empty() ? 0.0f : 1.0f;
    push.hosek_wilkie_offset = dispatch.hosek_wilkie_offset;
    push.hosek_wilkie_sun_x = dispatch.hosek_wilkie_sun[0];
    push.hosek_wilkie_sun_y = dispatch.hosek_wilkie_sun[1];
    push.hosek_wilkie_sun_z = dispatch.hosek_wilkie_sun[2];
    // Passed as a float, which holds whole numbers exactly up to 16777216; larger depths would be
    // rounded.
    push.max_depth = static_cast<float>(dispatch.max_depth);
    push.band_offset = dispatch.band_offset;
    push.range_primitives = n_primitives;
    push.end_sample = push.n_samples;
    return push;
}

// Builds one record per triangle in global primitive order, which is also the order of the
// per-primitive arrays. object_normals must have at least as many entries as triangles, since it
// is indexed without a check. The material id is checked for every triangle, and code that runs
// later in the device run relies on this when it indexes the materials.
std::vector<EnergyBalancePrimitiveRecord> energy_balance_primitive_records(const std::vector<WorldTriangle>& triangles,
                                                                           const std::vector<Float3>& object_normals,
                                                                           const std::vector<SceneMaterial>& materials,
                                                                           const std::vector<int32_t>& energy_policies,
                                                                           bool constant_program) {
    std::vector<EnergyBalancePrimitiveRecord> records(triangles.size());
    const auto row = [](const Float3& v) { return glsl::vec4{v[0], v[1], v[2], 0.0f}; };
    const auto uv = [](const Float2& v) { return glsl::vec4{v[0], v[1], 0.0f, 0.0f}; };
    for (size_t i = 0; i < triangles.size(); ++i) {
        const WorldTriangle& tri = triangles[i];
        if (tri.material_id < 0 || static_cast<size_t>(tri.material_id) >= materials.size()) {
            throw std::runtime_error("Vulkan energy balance primitive references an invalid material");
        }
        const auto m = static_cast<size_t>(tri.material_id);
        const SceneMaterial& material = materials[m];
        EnergyBalancePrimitiveRecord& r = records[i];
        r.vertex0 = row(tri.vertex0);
        r.vertex1 = row(tri.vertex1);
        r.vertex2 = row(tri.vertex2);
        r.normal = row(tri.normal);
        r.uv0 = uv(tri.uv0);
        r.uv1 = uv(tri.uv1);
        r.uv2 = uv(tri.uv2);
        // The same word means two things: for the constant program the material's energy policy,
        // with 0 when the policy table is shorter than the material list, and for the other
        // programs the index of the material's closure. The records must therefore be built with
        // the same choice of program that is dispatched.
        r.material_word =
            constant_program ? (m < energy_policies.size() ? energy_policies[m] : 0) : material.closure_index;
        r.has_texcoords = tri.has_texcoords != 0 ? 1u : 0u;
        r.material_type = material.type;
        r.spectral_offset = material.spectral_offset;
        r.surface_model_id = material.surface_model_id;
        r.object_normal[0] = object_normals[i][0];
        r.object_normal[1] = object_normals[i][1];
        r.object_normal[2] = object_normals[i][2];
    }
    return records;
}

// Wraps the scalar arguments as a dispatch of a single band. Band type 1 takes the longwave sky
// and the other types the diffuse one; the unused radiance is checked here because the dispatch
// carries only the chosen one and the device run could not see it.
EnergyBalanceTransportResult VulkanSceneManager::run_energy_balance_gpu(
    int32_t band_type, int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, std::vector<float> sw_albedos) {
    // The sky the band does not read is refused as the other modules refuse it.
    if (band_type == 1) {
        require_radiances({&sky_diffuse_radiance, 1}, "sky_diffuse_radiance");
    } else {
        require_radiances({&sky_lw_radiance, 1}, "sky_lw_radiance");
    }
    EnergyBalanceDispatch dispatch;
    dispatch.band_type = band_type;
    dispatch.n_samples = n_samples;
    dispatch.n_bands = 1;
    dispatch.max_depth = 1;
    dispatch.sun_irradiance = {sun_irradiance};
    dispatch.sky_radiance = {band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance};
    dispatch.sun_dir[0] = sun_dir_x;
    dispatch.sun_dir[1] = sun_dir_y;
    dispatch.sun_dir[2] = sun_dir_z;
    dispatch.two_sided = two_sided;
    dispatch.albedos = std::move(sw_albedos);
    return run_energy_balance_device(dispatch);
}

// Runs one dispatch description of up to 32 bands from start to end: checks, records and optics,
// uploads, pipeline and descriptors, the pass loop, then the failure word and the results. Top,
// bottom and the sunlit share go to the caller. The direct and partitioned parts stay in
// energy_balance_ until another run replaces them, so a caller that needs them must copy them
// before the next call.
EnergyBalanceTransportResult VulkanSceneManager::run_energy_balance_device(const EnergyBalanceDispatch& in) {
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    }
    if (in.band_type < 0 || in.band_type > 2) {
        throw std::invalid_argument("Vulkan energy balance band_type must be 0, 1 or 2");
    }
    if (in.n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    check_reverse_transfer_depth(in.max_depth, "Vulkan energy balance max_depth must not be negative");
    if (in.n_bands < 1 || in.n_bands > ENERGY_BALANCE_MAX_BANDS) {
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    }
    // The partitioned outputs are downloaded at the end of the run, a step that resident runs
    // leave before reaching.
    if (in.partition && (in.band_type != 0 || in.resident != nullptr)) {
        throw std::invalid_argument(
            "Vulkan absorption partition capture requires host-returned shortwave RadiationField transport");
    }
    const auto bands = static_cast<size_t>(in.n_bands);
    if (in.sun_irradiance.size() != bands || in.sky_radiance.size() != bands) {
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    }
    if (!in.sky_directional_table.empty() && in.sky_directional_table.size() != bands * 512) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }
    const int32_t primitive_count = n_primitives();
    // An empty scene returns an empty result. The checks on counts and array lengths above have
    // run by then, while the checks on albedos, radiance values and the sun direction below have
    // not.
    if (primitive_count <= 0) return {};
    const auto n = static_cast<size_t>(primitive_count);
    // Band-major size: the value of band b and primitive g sits at b * n + g in the optics and in
    // the outputs alike.
    const size_t per_band = bands * n;
    if (!in.albedos.empty() && in.albedos.size() != per_band) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    require_radiances(in.sun_irradiance, "sun_irradiance");
    require_radiances(in.sky_radiance, in.band_type == 1 ? "sky_lw_radiance" : "sky_diffuse_radiance");
    require_radiances(in.sky_directional_table, "sky_directional_table");
    require_unit_fractions(in.albedos, "sw_albedos");
    require_finite_direction(in.sun_dir);
    if (!is_normalisable(in.sun_dir)) {
        throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");
    }

    // Program: the partition program when asked; the constant one for a
    // scene without media whose compiler profile is constant. A scene
    // without compiler requirements (the process drivers' transport) runs
    // the radiation program.
    refresh_primitive_tables();
    // Taken after the refresh, because the tables are raw pointers and counts that should describe
    // the refreshed primitives. Much of the code below copies from them into vectors before
    // uploading.
    const SceneTables t = tables();
    const bool has_media = t.medium_count > 0;
    const backend::FieldProgramState& field_state = std::as_const(*this).field_program_state();
    // The constant program reads optics that are fixed per primitive, band and side, so it needs a
    // scene whose fields do not vary over a surface. Media rule it out, as does a compiler profile
    // of any other kind.
    const bool constant = !in.partition && !has_media && field_state.has_requirements() &&
                          field_state.compiler_requirements().profile == backend::kFieldKindConstant;
    const EnergyBalanceProgram program = in.partition ? EnergyBalanceProgram::partition
                                         : constant   ? EnergyBalanceProgram::radiation_constant
                                                      : EnergyBalanceProgram::radiation;

    // Records and per-primitive arrays.
    const std::vector<WorldTriangle> triangles(t.triangles, t.triangles + t.primitive_count);
    const std::vector<SceneMaterial> materials(t.materials, t.materials + t.material_count);
    const std::vector<EnergyBalancePrimitiveRecord> records =
        energy_balance_primitive_records(triangles, triangle_object_normals(t), materials,
                                         std::as_const(*this).materials().table().energy_policies(), constant);
    const std::vector<int32_t> offsets(t.instance_primitive_offsets,
                                       t.instance_primitive_offsets + std::max(t.instance_count, 0));
    // A negative count is treated as zero, so a table that is absent yields an empty vector and
    // the fallback below applies.
    std::vector<float> temperatures(t.primitive_temperatures,
                                    t.primitive_temperatures + std::max<int64_t>(t.primitive_temperature_count, 0));
    if (temperatures.empty()) {
        // A primitive without its own temperature is at its material's, as on the other modules.
        EnergyBalanceEmission emission;
        emission.materials = materials.data();
        emission.material_count = static_cast<int32_t>(materials.size());
        emission.primitive_count = primitive_count;
        temperatures.resize(n);
        for (size_t i = 0; i < n; ++i) {
            temperatures[i] = energy_balance_temperature(emission, static_cast<int32_t>(i), triangles[i].material_id);
        }
    }
    // Either no temperatures or one for each primitive is accepted. A partly filled table is
    // refused, since the upload would otherwise leave primitives without a value.
    if (temperatures.size() != n) throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    std::vector<float> emissivities(t.primitive_emissivities,
                                    t.primitive_emissivities + std::max<int64_t>(t.primitive_emissivity_count, 0));
    if (emissivities.empty()) emissivities.assign(n, kDefaultSurfaceEmissivity);
    if (emissivities.size() != n) throw std::runtime_error("Vulkan primitive emissivities have an invalid length");
    const std::vector<float> zeros(per_band, 0.0f);
    const std::vector<float>& albedos = or_else(in.albedos, zeros);
    // The optics fall back in steps: front to the albedos and from there to zero, back to the
    // front, transmittance to zero. An albedo of 0.3 given alone thus means 0.3 on both faces and
    // no transmission. These are copies, not references, because the closure evaluation below may
    // overwrite single entries.
    std::vector<float> front = or_else(in.front_reflectance, albedos);
    std::vector<float> back = or_else(in.back_reflectance, front);
    std::vector<float> transmittance = or_else(in.transmittance, zeros);
    if (front.size() != per_band || back.size() != per_band || transmittance.size() != per_band) {
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    }
    // Optics given by the caller win over the scene's closures. Without them, the closures replace
    // the defaults for the materials that have closure optics, while the other primitives keep the
    // albedos.
    if (constant && !energy_balance_caller_optics(in)) {
        evaluate_constant_material_fields(t, triangles, bands, in.band_offset, front, back, transmittance);
    }

    // Spectral table: the parameters, then the band wavelengths (shortwave)
    // or one 0 (longwave).
    std::vector<float> spectral(t.spectral_params, t.spectral_params + std::max<int64_t>(t.spectral_param_count, 0));
    // Taken before the wavelengths are appended, so it marks where they begin. With 1000
    // parameters and 40 bands, the wavelengths occupy entries 1000 to 1039.
    const uint32_t spectral_count = static_cast<uint32_t>(spectral.size());
    const int64_t wavelengths = std::max(t.compiled.band_wavelength_count, 0);
    if (in.band_type == 1) {
        spectral.push_back(0.0f);
    } else {
        // The whole wavelength list is uploaded, not just the bands of this chunk, so the test has
        // to include the offset: a chunk of 8 bands starting at band 32 needs 40 wavelengths.
        if (wavelengths < static_cast<int64_t>(in.band_offset) + in.n_bands) {
            throw std::runtime_error(
                "Vulkan energy balance wavelengths do not cover the process bands: the scene has " +
                std::to_string(wavelengths) + " band wavelengths for " +
                std::to_string(static_cast<int64_t>(in.band_offset) + in.n_bands) +
                " bands; set one per band with scene.set_thermal_mode(False, wavelengths)");
        }
        spectral.insert(spectral.end(), t.compiled.band_wavelengths_nm, t.compiled.band_wavelengths_nm + wavelengths);
    }

    // Buffers: kept and grown; every binding gets content.
    if (!energy_balance_buffers_) energy_balance_buffers_ = std::make_unique<EnergyBalanceBuffers>();
    auto& slots = energy_balance_buffers_->slots;
    const VulkanContext& context = *context_;
    const VkDeviceSize primitive_bytes = n * sizeof(float);
    // Resident buffers replace the slot buffers in the descriptor set, and the program reads one
    // float per primitive from them. A buffer that is larger than needed is accepted.
    if (in.resident_temperatures != nullptr && in.resident_temperatures->size < primitive_bytes) {
        throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
    }
    if (in.resident_emissivities != nullptr && in.resident_emissivities->size < primitive_bytes) {
        throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
    }
    // The scene check refuses what the checks above do not cover.
    check_settings();
    // -1 marks a primitive whose material has no medium. It also covers a material beyond the end
    // of the medium table, which may be shorter than the material list.
    std::vector<int32_t> medium_ids(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const int32_t m = triangles[i].material_id;
        if (m >= 0 && m < t.material_medium_id_count) medium_ids[i] = t.material_medium_ids[m];
    }
    std::vector<OpticalTurbidMediumRecord> media(t.media, t.media + std::max(t.medium_count, 0));
    // Stands in when the scene has no media, so that the binding still has content. Its offset of
    // -1 marks it as having no spectral data, and it is not counted in the push block, where
    // n_media comes from the real list.
    OpticalTurbidMediumRecord no_medium{};
    no_medium.homogeneous_spectral_offset = -1;

    upload_cached_rows(slots[kBalancePrimitives], context, records);
    upload_cached_rows(slots[kBalanceInstanceOffsets], context, offsets);
    // The host values are uploaded only if the caller wants that and has no buffer of its own on
    // the device. Otherwise the slot is merely sized and nothing is written to it here. A caller
    // that turns the upload off without giving a resident buffer therefore makes the program read
    // what the slot already holds.
    if (in.upload_thermal_state && in.resident_temperatures == nullptr) {
        upload_cached_rows(slots[kBalanceTemperatures], context, temperatures);
    } else {
        reserve_cached_buffer(slots[kBalanceTemperatures], context, primitive_bytes, kStorage);
    }
    if (in.upload_thermal_state && in.resident_emissivities == nullptr) {
        upload_cached_rows(slots[kBalanceEmissivities], context, emissivities);
    } else {
        reserve_cached_buffer(slots[kBalanceEmissivities], context, primitive_bytes, kStorage);
    }
    upload_cached_rows(slots[kBalanceAlbedos], context, albedos);
    upload_cached_rows(slots[kBalanceSun], context, in.sun_irradiance);
    upload_cached_rows(slots[kBalanceSky], context, in.sky_radiance);
    upload_cached_rows(slots[kBalanceSkyTable], context, in.sky_directional_table);
    upload_cached_rows(slots[kBalanceFrontReflectance], context, front);
    upload_cached_rows(slots[kBalanceBackReflectance], context, back);
    upload_cached_rows(slots[kBalanceTransmittance], context, transmittance);
    upload_cached_rows(slots[kBalanceMediumIds], context, medium_ids);
    upload_cached_rows(slots[kBalanceMedia], context, media, no_medium);
    upload_cached_rows(slots[kBalanceSpectral], context, spectral);
    // The constant program gets none of these tables; its bindings are filled with the spectral
    // buffer further down. The other programs evaluate materials themselves and need current
    // records on each run.
    if (!constant) {
        // The device material records: property fields and surface closures.
        const SceneMaterials& scene_materials = std::as_const(*this).materials();
        const TextureRegistry& registry = scene_materials.textures();
        auto [fields, closures] =
            pack_property_and_surface_records(scene_materials.property_fields(), scene_materials.surface_closures());
        // One default record is added to an empty list, since a binding cannot be left without
        // content.
        if (fields.empty()) fields.push_back({});
        if (closures.empty()) closures.push_back({});
        upload_cached_rows(slots[kBalanceMaterials], context, fields);
        upload_cached_rows(slots[kBalanceEmitters], context, closures);
        upload_cached_rows(slots[kBalanceTextures], context, pack_texture_records(registry));
        upload_cached_rows(slots[kBalanceTexels], context, copy_texture_texels(registry));
        upload_cached_rows(slots[kBalanceTextureWavelengths], context,
                           std::vector<float>(t.compiled.textures.wavelengths,
                                              t.compiled.textures.wavelengths +
                                                  std::max<int64_t>(t.compiled.textures.wavelength_count, 0)));
    }
    const VkDeviceSize band_bytes = per_band * sizeof(float);
    for (size_t slot : {kBalanceTop, kBalanceBottom, kBalanceDirectTop, kBalanceDirectBottom}) {
        reserve_cached_buffer(slots[slot], context, band_bytes, kStorage);
    }
    reserve_cached_buffer(slots[kBalanceSunlit], context, primitive_bytes, kStorage);
    const EnergyBalancePasses passes =
        energy_balance_passes(static_cast<uint32_t>(n), in.n_samples, energy_balance_.pass_limits);
    // True when a primitive's samples are split over several passes. It switches the meaning of
    // the pass sizes below, the size of the carried buffer and the way both loops advance.
    const bool carries = passes.pass_samples < static_cast<uint32_t>(in.n_samples);
    // One carried row per invocation of a range; one (unread) float without passes.
    const VkDeviceSize carried_bytes = carries ? VkDeviceSize{passes.range_primitives} *
                                                     energy_balance_primitive_lanes(in.n_samples) *
                                                     (ENERGY_BALANCE_CARRIED_SUMS * bands + 1) * sizeof(float)
                                               : sizeof(float);
    reserve_cached_buffer(slots[kBalanceCarried], context, carried_bytes, kStorage);
    // The failure word is cleared before each run. The buffer is kept between runs, so without
    // this a failure of an earlier run could be reported for this one.
    const uint32_t no_failure = 0;
    reserve_cached_buffer(slots[kBalanceStatus], context, sizeof no_failure, kStorage)
        .upload(&no_failure, sizeof no_failure, 0);
    if (in.partition) {
        for (size_t slot : {kBalancePartitionedTop, kBalancePartitionedBottom, kBalancePartitionedDirectTop,
                            kBalancePartitionedDirectBottom}) {
            reserve_cached_buffer(slots[slot], context, band_bytes, kStorage);
        }
    }

    // Pipeline and the kept descriptor set.
    EnergyBalanceState& state = energy_balance_;
    PipelineFamily& family = state.family;
    const auto program_index = static_cast<size_t>(program);
    // Refused here because the file lookup ignores the counting flag for this program: the run
    // would go ahead and the query counter would not reflect it.
    if (count_ray_queries_ && program == EnergyBalanceProgram::partition) {
        throw std::invalid_argument("Vulkan energy balance: the partition program has no query-counting variant");
    }
    if (family.pipelines.empty()) family.pipelines.assign(3, VK_NULL_HANDLE);
    // Pipelines are made on first use, one per program, and share a single set of layouts. The
    // time is added up only when a pipeline is actually created, so a run that finds its pipeline
    // ready adds nothing.
    if (family.pipelines[program_index] == VK_NULL_HANDLE) {
        const auto start = std::chrono::steady_clock::now();
        const PipelineLayoutShape shape{ENERGY_BALANCE_BINDING_COUNT, true, sizeof(EnergyBalancePushConstants)};
        if (family.set_layout == VK_NULL_HANDLE) create_family_layouts(context, family, kFamilyLabel, shape);
        family.pipelines[program_index] = create_compute_pipeline(
            context, program_path(trace_shader_, energy_balance_program_file(program, count_ray_queries_)), shape,
            "main", in.partition ? "energy balance partition" : "energy balance");
        state.pipeline_seconds += seconds_since(start);
    }
    // Made after the pipeline block because it needs the family's layouts, which that block
    // creates on the first run. The set is kept, but its contents are written again on each run,
    // as buffers may have been replaced and resident buffers can differ from call to call.
    if (!state.set) state.set = std::make_unique<CallDescriptorSet>(context, family, kStorageBindings, true);
    const Buffer* temperature_buffer =
        in.resident_temperatures != nullptr ? in.resident_temperatures : slots[kBalanceTemperatures].get();
    const Buffer* emissivity_buffer =
        in.resident_emissivities != nullptr ? in.resident_emissivities : slots[kBalanceEmissivities].get();
    const auto whole = [&](size_t slot) { return StorageBinding{slots[slot].get()}; };
    // Outside the partition program these four buffers may not exist, so the matching total output
    // is bound in their place to keep each binding valid.
    const auto partitioned = [&](size_t slot, size_t otherwise) { return whole(in.partition ? slot : otherwise); };
    // For the constant program the material tables were not uploaded and their slots may be empty,
    // so the spectral buffer fills those bindings.
    const size_t table = constant ? kBalanceSpectral : kBalanceMaterials;
    const auto material_side = [&](size_t slot) { return whole(constant ? kBalanceSpectral : slot); };
    state.set->write_acceleration_structure(top_level());
    // The position in this list is the binding number, counted from 1, so the order must follow
    // the shader's declarations and not the slot enum. The list ends with the ray query counter,
    // which belongs to the scene manager and has no slot.
    state.set->write_storage_buffers(1, {whole(kBalancePrimitives),
                                         whole(kBalanceInstanceOffsets),
                                         StorageBinding{temperature_buffer},
                                         StorageBinding{emissivity_buffer},
                                         whole(kBalanceAlbedos),
                                         whole(kBalanceSun),
                                         whole(kBalanceSky),
                                         whole(kBalanceTop),
                                         whole(kBalanceBottom),
                                         whole(kBalanceSkyTable),
                                         whole(kBalanceFrontReflectance),
                                         whole(kBalanceBackReflectance),
                                         whole(kBalanceTransmittance),
                                         whole(kBalanceSunlit),
                                         whole(kBalanceMediumIds),
                                         whole(kBalanceMedia),
                                         whole(kBalanceSpectral),
                                         whole(table),
                                         material_side(kBalanceEmitters),
                                         material_side(kBalanceTextures),
                                         material_side(kBalanceTexels),
                                         material_side(kBalanceTextureWavelengths),
                                         whole(kBalanceDirectTop),
                                         whole(kBalanceDirectBottom),
                                         partitioned(kBalancePartitionedTop, kBalanceTop),
                                         partitioned(kBalancePartitionedBottom, kBalanceBottom),
                                         partitioned(kBalancePartitionedDirectTop, kBalanceDirectTop),
                                         partitioned(kBalancePartitionedDirectBottom, kBalanceDirectBottom),
                                         whole(kBalanceCarried),
                                         whole(kBalanceStatus),
                                         StorageBinding{&ray_query_counter()}});

    // Dispatch: primitive_lanes invocations per primitive.
    EnergyBalancePushConstants push = energy_balance_push(in, static_cast<uint32_t>(n));
    // A negative repetition count is sent as 0, so the program does not receive a negative number.
    push.num_repetitions = t.repetition.num_repetitions > 0 ? t.repetition.num_repetitions : 0;
    push.scene_x_size = t.repetition.scene_x_size;
    push.scene_y_size = t.repetition.scene_y_size;
    push.n_media = static_cast<uint32_t>(media.size());
    push.spectral_count = spectral_count;
    push.wavelength_count = in.band_type == 1 ? static_cast<uint32_t>(in.n_bands) : static_cast<uint32_t>(wavelengths);
    // The heights are the third components of the scene bounds, so height runs along z.
    push.bottom_height = t.bounds_min[2];
    push.top_height = t.bounds_max[2];
    const VkPipeline pipeline = family.pipelines[program_index];
    const VkPipelineLayout layout = family.pipeline_layout;
    const VkDescriptorSet set = state.set->set;
    const bool resident = in.resident != nullptr;
    const auto submit_start = std::chrono::steady_clock::now();
    const auto n_primitives_u = static_cast<uint32_t>(n);
    const auto n_samples_u = static_cast<uint32_t>(in.n_samples);
    bool first_dispatch = true;
    // Passes sized by time: ranges of primitives with all their samples, or,
    // where a range's samples are split, rounds of all its lanes, so that
    // each lane adds the same samples in the same order however a run is
    // split.
    const uint32_t lanes = push.primitive_lanes;
    // The sizer counts in different units in the two modes: rounds of all lanes when samples are
    // split, primitives otherwise. A pass of 96 samples on 32 lanes starts as 3 rounds. In the
    // split case the pass size is a whole multiple of the lanes, so the division leaves no
    // remainder.
    PassSizer sizer = dispatch_pass_sizer(carries ? passes.pass_samples / lanes : passes.range_primitives);
    // The step is read from the push block after the body has run, so the loop advances by the
    // range that was just dispatched, which can differ from one pass to the next.
    for (uint32_t first = 0; first < n_primitives_u; first += push.range_primitives) {
        push.first_primitive = first;
        // With carried sums the range is fixed by the plan, because the carried buffer was sized
        // for that many primitives and a larger range would write past it. Without them the sizer
        // is free to change the range between passes.
        push.range_primitives = carries ? std::min(passes.range_primitives, n_primitives_u - first)
                                        : static_cast<uint32_t>(sizer.next_pass(n_primitives_u - first));
        // The program is told the width of the grid as well as being dispatched with it, so this
        // must use the same arguments as the grid below. It is recomputed for each range because
        // the last one may be smaller.
        push.groups_x = energy_balance_grid(push.range_primitives, push.primitive_lanes).x;
        const DispatchGrid grid = energy_balance_grid(push.range_primitives, push.primitive_lanes);
        for (uint32_t sample = 0; sample < n_samples_u; sample = push.end_sample) {
            // Polled between submissions and not before the first, so that a long run can be
            // interrupted at a pass boundary.
            if (!first_dispatch) poll_interrupt_between_passes();
            push.first_sample = sample;
            // The remaining samples are rounded up to rounds, and the end is clipped to the total.
            // With 250 samples, 192 done and 32 lanes, 58 remain, which is 2 rounds; if both are
            // granted, 192 + 64 = 256 is cut to 250. The sum is formed in 64 bits so that it
            // cannot wrap before the clipping.
            push.end_sample =
                carries ? static_cast<uint32_t>(std::min<uint64_t>(
                              n_samples_u,
                              sample + uint64_t{lanes} * sizer.next_pass((n_samples_u - sample + lanes - 1) / lanes)))
                        : n_samples_u;
            // Both conditions are needed: the final range of primitives may take several passes
            // over its samples, and only the very last pass gets the barrier that hands the
            // results on.
            const bool last = first + push.range_primitives == n_primitives_u && push.end_sample == n_samples_u;
            context_->immediate_submit([&](VkCommandBuffer cmd) {
                // The carried sums of the last pass are read by this one.
                if (!first_dispatch) record_compute_to_compute_barrier(cmd);
                if (last) {
                    record_energy_balance_dispatch(cmd, pipeline, layout, set, push, grid, resident);
                } else {
                    record_dispatch(cmd, pipeline, layout, set, &push, sizeof push, grid);
                }
            });
            first_dispatch = false;
        }
    }
    state.dispatch_seconds += seconds_since(submit_start);

    // A failed path is no smaller irradiance: the call raises what the CPU raises.
    uint32_t word = 0;
    // One word collects the failures of all passes, since it is cleared once before the loop and
    // read once after it.
    slots[kBalanceStatus]->download(&word, sizeof word, 0);
    const uint32_t failures = transport_failure_flags(word);
    if (failures != 0) {
        // The caller chooses how a failure arrives: as an exception, or as flags in a result whose
        // arrays are empty. In both cases the run ends before the stored direct and partitioned
        // parts are updated.
        if (!in.failure_flags) throw std::runtime_error(native_transport_error_message(failures));
        EnergyBalanceTransportResult failed;
        failed.native_error_flags = failures;
        return failed;
    }
    // A resident run hands out pointers and downloads no results. The top and bottom buffers still
    // belong to the slots, so the next run overwrites or replaces them and the consumer has to
    // finish first. The temperature and emissivity pointers are the caller's own buffers if it
    // supplied them. The stored direct parts are not updated on this path.
    if (resident) {
        *in.resident = EnergyBalanceResidentOutputs{slots[kBalanceTop].get(), slots[kBalanceBottom].get(),
                                                    temperature_buffer, emissivity_buffer};
        return {};
    }
    EnergyBalanceTransportResult result;
    result.top = download_floats(*slots[kBalanceTop], per_band);
    // The bottom stays empty for a one-sided run, which is how callers can tell that no values
    // were computed for that face.
    if (in.two_sided) result.bottom = download_floats(*slots[kBalanceBottom], per_band);
    if (in.sunlit_fraction != nullptr) *in.sunlit_fraction = download_floats(*slots[kBalanceSunlit], n);
    state.direct_top = download_floats(*slots[kBalanceDirectTop], per_band);
    state.direct_bottom = in.two_sided ? download_floats(*slots[kBalanceDirectBottom], per_band) : std::vector<float>{};
    // Reset on each host-returned run, so that the partition of an earlier run cannot be taken for
    // this one's when the present run has none.
    state.partition_valid.assign(n, 0);
    state.partitioned_top.clear();
    state.partitioned_bottom.clear();
    state.partitioned_direct_top.clear();
    state.partitioned_direct_bottom.clear();
    if (in.partition) {
        state.partitioned_top = download_floats(*slots[kBalancePartitionedTop], per_band);
        state.partitioned_direct_top = download_floats(*slots[kBalancePartitionedDirectTop], per_band);
        if (in.two_sided) {
            state.partitioned_bottom = download_floats(*slots[kBalancePartitionedBottom], per_band);
            state.partitioned_direct_bottom = download_floats(*slots[kBalancePartitionedDirectBottom], per_band);
        }
        if (triangles.size() != n) {
            throw std::runtime_error("Vulkan absorption partition primitive material map is malformed");
        }
        const auto& bindings = std::as_const(*this).materials().textures().bindings();
        // A primitive counts as valid if at least one texture binding of its material supplies the
        // extra quantity. Primitives of other materials keep 0, which tells the caller not to rely
        // on their partitioned values.
        for (size_t i = 0; i < n; ++i) {
            for (const TextureBinding& b : bindings) {
                if (b.material_id == triangles[i].material_id && b.quantity == quantity::kRadiationFieldExtra) {
                    state.partition_valid[i] = 1;
                }
            }
        }
    }
    return result;
}

// Runs any number of bands by cutting them into chunks of at most 32 and passing each to
// run_energy_balance_device. It first settles the program, the sun and the sky for the whole
// spectrum and checks the full arrays, so that the chunks can be sliced without further tests. The
// per-chunk results are put back together in band order, along with a record of the program and
// its timings.
MultibandEnergyBalanceResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    int32_t n_bands, int32_t n_samples, int32_t max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    // Field program: the compiler's requirements must hold for the scene.
    refresh_primitive_tables();
    const NativeFieldScene native_scene(*this);
    const backend::FieldProgramState& field_state = std::as_const(*this).field_program_state();
    field_state.native_requirements(native_scene.data());
    const backend::FieldProgramRequirements& compiler = field_state.compiler_requirements();
    const bool partition = (compiler.quantities & kAbsorptionPartitionBit) != 0;
    const SceneTables t = tables();
    const bool has_media = t.medium_count > 0;
    // The device run makes this choice again for itself from the same inputs. The two conditions
    // must be kept in step, or the execution record would name a program other than the one
    // dispatched.
    const bool constant = !partition && !has_media && compiler.profile == backend::kFieldKindConstant;
    const EnergyBalanceProgram program = partition  ? EnergyBalanceProgram::partition
                                         : constant ? EnergyBalanceProgram::radiation_constant
                                                    : EnergyBalanceProgram::radiation;
    backend::FieldProgramSelection selection;
    selection.compiler = compiler;
    // The key describes what the chosen program can do, including a hash of the shader file
    // itself. The coverage check that follows compares it with the compiler's requirements before
    // any work is submitted, and the selection is marked as made only after that check.
    selection.program = backend::make_native_program_key(
        "vulkan", has_media ? "turbid" : "mesh", compiler.workflow,
        constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed,
        backend::kProcessFieldProgramCapacity,
        artifact_sha256(program_path(trace_shader_, energy_balance_program_file(program))));
    selection.compiler.check_covered_by(selection.program);
    selection.selected = true;
    // The device run adds to these totals. Clearing them here makes the record at the end cover
    // all chunks of this call and nothing from earlier ones.
    energy_balance_.pipeline_seconds = 0.0;
    energy_balance_.dispatch_seconds = 0.0;

    if (n_bands < 1) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    check_reverse_transfer_depth(max_depth, "Vulkan energy balance max_depth must not be negative");
    const auto bands = static_cast<size_t>(n_bands);
    // As on the other modules, no sun spectrum is no sun; no sky spectrum is
    // the table, or without one the scene's sky.
    const std::vector<float> no_sun(sun_irradiance.empty() ? bands : 0, 0.0f);
    const std::vector<float>& sun = or_else(sun_irradiance, no_sun);
    MultibandSky sky{sky_diffuse_radiance, sky_directional_table};
    // Three cases follow. Given radiances are used as they are, with the caller's table beside
    // them if there is one. A table alone gets zero radiances, so that the length check passes.
    // With neither, the scene's own sky is taken.
    if (sky_diffuse_radiance.empty()) {
        if (sky_directional_table.empty()) {
            sky = scene_sky(t, bands);
        } else {
            sky.radiance.assign(bands, 0.0f);
        }
    }
    if (sun.size() != bands || sky.radiance.size() != bands) {
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    }
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * 512) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }
    const auto n = static_cast<size_t>(std::max(n_primitives(), 0));
    const size_t per_band = bands * n;
    if (!sw_albedos.empty() && sw_albedos.size() != per_band) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    // Split optics are all or nothing: as soon as one of the three arrays is given, all three need
    // their full size. The device run would fill gaps with defaults, so a partial set is stopped
    // here.
    const bool split = !sw_reflectance.empty() || !sw_back_reflectance.empty() || !sw_transmittance.empty();
    if (split && (sw_reflectance.size() != per_band || sw_back_reflectance.size() != per_band ||
                  sw_transmittance.size() != per_band)) {
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");
    }
    require_radiances(sun_irradiance, "sun_irradiance");
    require_radiances(sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiances(sky_directional_table, "sky_directional_table");
    require_unit_fractions(sw_albedos, "sw_albedos");
    require_unit_fractions(sw_reflectance, "sw_reflectance");
    require_unit_fractions(sw_back_reflectance, "sw_back_reflectance");
    require_unit_fractions(sw_transmittance, "sw_transmittance");

    MultibandEnergyBalanceResult result;
    // A reference, not a copy: after each chunk it shows the direct and partitioned parts of that
    // chunk alone, and they have to be copied out before the next one runs.
    const EnergyBalanceState& state = energy_balance_;
    // Describes bands first to first + count as a dispatch of their own. With 40 bands the calls
    // are (0, 32) and (32, 8). Arrays that were not given stay empty through band_rows, so the
    // device run applies its own defaults to them.
    const auto chunk = [&](size_t first, size_t count, std::vector<float>* sunlit) {
        EnergyBalanceDispatch dispatch;
        dispatch.band_type = 0;
        dispatch.n_samples = n_samples;
        dispatch.n_bands = static_cast<int32_t>(count);
        dispatch.max_depth = max_depth;
        dispatch.sun_irradiance = band_rows(sun, first, count, 1);
        // Tests the caller's array and not the zeros put in its place, so that a missing sun
        // remains distinct from a sun of zero irradiance.
        dispatch.sun_given = !sun_irradiance.empty();
        dispatch.sky_radiance = band_rows(sky.radiance, first, count, 1);
        dispatch.sky_directional_table = band_rows(sky.table, first, count, 512);
        dispatch.hosek_wilkie_offset = sky.hosek_wilkie_offset;
        std::copy_n(sky.hosek_wilkie_sun.begin(), 3, dispatch.hosek_wilkie_sun);
        dispatch.sun_dir[0] = sun_dir_x;
        dispatch.sun_dir[1] = sun_dir_y;
        dispatch.sun_dir[2] = sun_dir_z;
        dispatch.two_sided = two_sided;
        dispatch.albedos = band_rows(sw_albedos, first, count, n);
        dispatch.front_reflectance = band_rows(sw_reflectance, first, count, n);
        dispatch.back_reflectance = band_rows(sw_back_reflectance, first, count, n);
        dispatch.transmittance = band_rows(sw_transmittance, first, count, n);
        dispatch.absorbed = true;
        dispatch.sunlit_fraction = sunlit;
        // Tells the device run where the chunk lies in the full spectrum. Without it a second
        // chunk would be evaluated with the wavelengths and material values of the first bands.
        dispatch.band_offset = static_cast<uint32_t>(first);
        dispatch.partition = partition;
        // Transport failures come back as flags in the result, so this function can pass them on
        // to its caller instead of throwing.
        dispatch.failure_flags = true;
        return run_energy_balance_device(dispatch);
    };
    if (n == 0) {
        // Nothing to dispatch: the dispatch's own checks still apply.
        chunk(0, std::min<size_t>(bands, ENERGY_BALANCE_MAX_BANDS), nullptr);
    } else if (bands <= ENERGY_BALANCE_MAX_BANDS) {
        // All bands fit in one dispatch, so the arrays can be moved or copied as they are, with no
        // assembly by rows.
        EnergyBalanceTransportResult r = chunk(0, bands, &result.sunlit_fraction);
        result.native_error_flags = r.native_error_flags;
        result.top = std::move(r.top);
        result.bottom = std::move(r.bottom);
        result.direct_top = state.direct_top;
        result.direct_bottom = state.direct_bottom;
        result.partitioned_top = state.partitioned_top;
        result.partitioned_bottom = state.partitioned_bottom;
        result.partitioned_direct_top = state.partitioned_direct_top;
        result.partitioned_direct_bottom = state.partitioned_direct_bottom;
        result.partition_valid = state.partition_valid;
    } else {
        // Allocates an array only if the run will produce it and leaves it empty otherwise. The
        // conditions mirror those of the device run, so put_rows never meets a non-empty chunk
        // with an empty target.
        const auto full = [&](bool made) { return made ? std::vector<float>(per_band, 0.0f) : std::vector<float>{}; };
        result.top = full(true);
        result.direct_top = full(true);
        result.bottom = full(two_sided);
        result.direct_bottom = full(two_sided);
        result.partitioned_top = full(partition);
        result.partitioned_direct_top = full(partition);
        result.partitioned_bottom = full(partition && two_sided);
        result.partitioned_direct_bottom = full(partition && two_sided);
        for (size_t first = 0; first < bands; first += ENERGY_BALANCE_MAX_BANDS) {
            const size_t count = std::min<size_t>(ENERGY_BALANCE_MAX_BANDS, bands - first);
            // The sunlit share has one value per primitive and does not depend on the band, so it
            // is collected from the first chunk alone.
            const EnergyBalanceTransportResult r = chunk(first, count, first == 0 ? &result.sunlit_fraction : nullptr);
            result.native_error_flags = r.native_error_flags;
            // Stops at the first failing chunk and keeps its flags. Rows from that chunk onward
            // stay zero, so a caller must look at the flags before using the arrays.
            if (r.native_error_flags != 0) break;
            put_rows(result.top, r.top, first, n);
            put_rows(result.bottom, r.bottom, first, n);
            put_rows(result.direct_top, state.direct_top, first, n);
            put_rows(result.direct_bottom, state.direct_bottom, first, n);
            put_rows(result.partitioned_top, state.partitioned_top, first, n);
            put_rows(result.partitioned_bottom, state.partitioned_bottom, first, n);
            put_rows(result.partitioned_direct_top, state.partitioned_direct_top, first, n);
            put_rows(result.partitioned_direct_bottom, state.partitioned_direct_bottom, first, n);
        }
        // Depends on materials and texture bindings but not on bands, so the copy left by the last
        // completed chunk holds for the whole spectrum.
        result.partition_valid = state.partition_valid;
    }
    // Built on each path that returns normally, including an empty scene and a failed transport,
    // with the times summed over the chunks that ran.
    result.execution = radiation_field_execution(selection, state.pipeline_seconds, state.dispatch_seconds);
    return result;
}

// Adds the backend, workflow and executor names of this transport, so that its records are
// labelled in one place. The selection is passed on by address and must stay alive during the
// call.
ExecutionRecord radiation_field_execution(const backend::FieldProgramSelection& selection, double pipeline_seconds,
                                          double dispatch_seconds) {
    return native_execution_record(kNativeBackendVulkan, kNativeWorkflowRadiationFieldProcess, kEnergyBalanceExecutor,
                                   &selection, pipeline_seconds, dispatch_seconds);
}

}  // namespace orvik::vulkan
