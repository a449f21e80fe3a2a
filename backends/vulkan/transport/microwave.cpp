// The microwave wavefront on Vulkan: three passes of active_microwave.spv
// over the per-ray state, run in parts that each binding can address.
#include "backends/vulkan/transport/microwave.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/runtime/shader_files.h"
#include "backends/vulkan/runtime/dispatch_passes.h"
#include "core/checked_size.h"
#include "core/microwave_request.h"
#include "core/require_finite.h"
#include "core/runtime/interrupt_poll.h"
#include "core/unit_direction.h"

namespace orvik::vulkan {

namespace {

// Runs a batch of microwave rays on the GPU and returns four floats per ray, in request order. The
// request is checked on the host first, so that bad sizes, class numbers and table ranges throw
// before anything is uploaded. The scene's triangles and the request's tables then go into cached
// buffers that outlive the call, and the rays run in parts that share one state buffer. Each part
// is a single submission of three passes, start, walk and finish, that communicate through that
// state. Results collect in one buffer for the whole batch, which is read back once after the last
// part.
constexpr const char* kMicrowaveLabel = "microwave";
constexpr uint32_t kMicrowaveBindings = 20;  // the top level and 19 storage buffers
// Rays of one part: a fraction of a second of lavapipe work, and few
// enough submissions that waiting for each costs little.
constexpr uint64_t kMicrowavePartRays = 262144;
// Indices into the cached buffers, not binding numbers: the program binds the LUT records and
// their tables ahead of the trunk tables, while here they come after them. Triangles to azimuth
// CDF must stay contiguous, since the run collects them with a loop over that range and indexes
// the result by slot minus 2.
enum MicrowaveSlot : size_t {
    kMicrowaveOrigins,
    kMicrowaveDirections,
    kMicrowaveTriangles,
    kMicrowaveInstanceOffsets,
    kMicrowaveMaterialMap,
    kMicrowavePassiveSoil,
    kMicrowaveActiveSoil,
    kMicrowaveSmoothSoil,
    kMicrowaveVegetation,
    kMicrowaveTrunks,
    kMicrowaveTrunkResponse,
    kMicrowaveTrunkDihedral,
    kMicrowaveDihedralGround,
    kMicrowaveLuts,
    kMicrowaveMueller,
    kMicrowaveCosineCdf,
    kMicrowaveAzimuthCdf,
    kMicrowaveStates,
    kMicrowaveResults,
};

void refuse_dimensions() { throw std::invalid_argument("Vulkan microwave wavefront received invalid dimensions"); }

// Rows of a table, as a 64-bit product (the counts are at most 2^31 each).
uint64_t values(uint64_t a, uint64_t b, uint64_t c = 1) { return a * b * c; }

// Checks that each record of eight words stays inside the tables it points to. Records come in
// class order, vegetation first and trunks after, so record k belongs to a trunk once k reaches
// vegetation_count. Soil classes have no record.
void check_luts(const MicrowaveWavefrontRequest& r) {
    const size_t records = r.lut_info.size() / 8;
    for (size_t k = 0; k < records; ++k) {
        const uint32_t* lut = &r.lut_info[8 * k];
        // Only trunks read their specular matrices.
        const bool trunk = k >= static_cast<size_t>(r.vegetation_count);
        // Word 6 is a start in floats and word 7 a count of 16-float matrices: a start of 32 with
        // 3 matrices needs at least 80 floats. This comes before the skip below, so a trunk with
        // no other tables still has its specular range checked.
        if (trunk && lut[7] > 0 && lut[6] + values(lut[7], 16) > r.mueller_lut.size()) {
            throw std::invalid_argument("Vulkan microwave LUT record " + std::to_string(k) +
                                        " reaches outside the Mueller table with its specular matrices");
        }
        // Words 3 to 5 are the table dimensions, words 0 to 2 the starts in the Mueller, cosine
        // and azimuth tables. Dimensions of 2, 3 and 4 take 24 azimuth values, 6 cosine values and
        // 24 * 16 = 384 Mueller floats.
        const uint64_t incident = lut[3], scattered = lut[4], azimuths = lut[5];
        if (incident == 0 && scattered == 0 && azimuths == 0) continue;  // a class without tables
        // Reached when at least one dimension is nonzero, so a record with only some of them zero
        // is refused rather than taken as a class without tables.
        const bool inside = incident > 0 && scattered > 0 && azimuths > 0 &&
                            lut[0] + values(incident, scattered, azimuths) * 16 <= r.mueller_lut.size() &&
                            lut[1] + values(incident, scattered) <= r.cosine_cdf.size() &&
                            lut[2] + values(incident, scattered, azimuths) <= r.azimuth_cdf.size();
        if (!inside) {
            throw std::invalid_argument("Vulkan microwave LUT record " + std::to_string(k) +
                                        " reaches outside its Mueller, cosine or azimuth tables");
        }
    }
}

}  // namespace

// Returns the number of rays, or throws std::invalid_argument for the mismatches tested here. The
// run relies on it: later code divides, casts and indexes by these sizes without testing them
// again.
uint64_t check_microwave_request(const MicrowaveWavefrontRequest& r) {
    // The counts are signed and are cast to uint64_t further down, where a negative one would turn
    // into a huge size; they have to be refused before that.
    if (r.max_depth < 1 || r.response_table_size < 2 || r.soil_count < 0 || r.vegetation_count < 0 ||
        r.trunk_count < 0) {
        refuse_dimensions();
    }
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size()) {
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    }
    check_microwave_atmosphere(r.air_temperature, r.atmosphere_tau, "Vulkan microwave ");
    require_microwave_rays(r.origins, r.directions, 4, "Vulkan microwave ");
    const uint64_t rays = r.origins.size() / 4;
    // An empty batch passes here with its tables, material map and LUT records unchecked. The
    // settings, array shapes and atmosphere have been checked by then.
    if (rays == 0) return 0;
    const uint64_t R = static_cast<uint64_t>(r.response_table_size);
    const uint64_t S = static_cast<uint64_t>(r.soil_count);
    const uint64_t V = static_cast<uint64_t>(r.vegetation_count);
    const uint64_t T = static_cast<uint64_t>(r.trunk_count);
    // Exact sizes, not minimums. With 100 response rows and 2 soils, the passive and active tables
    // hold 800 floats each and the smooth one 400. With no soils all three must be empty.
    if (r.passive_soil_table.size() != values(4, R, S) || r.active_soil_table.size() != values(4, R, S) ||
        r.smooth_soil_table.size() != values(2, R, S)) {
        throw std::invalid_argument("Vulkan microwave soil response tables have invalid sizes");
    }
    // The LUT table has eight words for each vegetation and trunk class together, which is what
    // lets check_luts tell the two apart by record number alone.
    if (r.vegetation_parameters.size() != values(8, V) || r.trunk_parameters.size() != values(8, T) ||
        r.trunk_response_table.size() != values(4, R, T) ||
        r.trunk_dihedral_scattering.size() != values(kTrunkDihedralValues, T) ||
        r.dihedral_ground_table.size() != values(2, R, S) || r.lut_info.size() != values(8, V + T)) {
        throw std::invalid_argument("Vulkan microwave vegetation/trunk data has invalid sizes");
    }
    // A NaN in any table becomes a NaN brightness wherever its class is seen.
    const std::pair<const std::vector<float>*, const char*> values[] = {
        {&r.passive_soil_table, "passive_soil_table"},
        {&r.active_soil_table, "active_soil_table"},
        {&r.smooth_soil_table, "smooth_soil_table"},
        {&r.vegetation_parameters, "vegetation_parameters"},
        {&r.trunk_parameters, "trunk_parameters"},
        {&r.trunk_response_table, "trunk_response_table"},
        {&r.trunk_dihedral_scattering, "trunk_dihedral_scattering"},
        {&r.dihedral_ground_table, "dihedral_ground_table"},
        {&r.mueller_lut, "mueller_lut"},
        {&r.cosine_cdf, "cosine_cdf"},
        {&r.azimuth_cdf, "azimuth_cdf"},
    };
    // From its declaration above, the name values means this array and hides the product helper,
    // so size products have to be formed before it.
    for (const auto& [table, name] : values) require_finite(*table, std::string("Vulkan microwave ") + name);
    // The program indexes every table with 32-bit integers.
    const std::vector<float>* tables[] = {&r.passive_soil_table, &r.active_soil_table, &r.trunk_dihedral_scattering,
                                          &r.mueller_lut,        &r.cosine_cdf,        &r.azimuth_cdf};
    for (const std::vector<float>* table : tables) {
        check_native_device_indexing(table->size(), "Vulkan microwave table size");
    }
    // Counts four values per ray, not rays, because the rays are stored as groups of four floats.
    check_native_device_indexing(rays * 4, "Vulkan microwave ray value count");
    // Classes are numbered soils first, then vegetation, then trunks. With 2 soils, 3 vegetation
    // classes and 1 trunk, the soils are 0 and 1, vegetation 2 to 4 and the trunk 5, so entries
    // from -1 to 5 pass.
    const int64_t classes = static_cast<int64_t>(S + V + T);
    for (size_t m = 0; m < r.material_map.size(); ++m) {
        if (r.material_map[m] < -1 || r.material_map[m] >= classes) {
            throw std::invalid_argument(
                "Vulkan microwave material map entry " + std::to_string(m) + " (" + std::to_string(r.material_map[m]) +
                ") is neither -1 nor a soil, vegetation or trunk class (" + std::to_string(classes) + " classes)");
        }
    }
    // Comes after the size checks because it walks lut_info in steps of eight and reads
    // vegetation_count as the boundary between the two kinds of record.
    check_luts(r);
    return rays;
}

// Both the dispatch and the dispatch_width push constant come from this function; they agree only
// when both are given the same ray count.
DispatchGrid microwave_dispatch_grid(uint32_t rays) {
    return dispatch_grid(workgroup_count(rays, MICROWAVE_WORKGROUP));
}

// Fills the constants shared by the passes of one part. `rays` is the size of the part, not of the
// batch. The caller sets first_ray afterwards, and the pass index is replaced for each pass while
// recording.
MicrowavePushConstants microwave_push(const MicrowaveWavefrontRequest& r, uint32_t rays, int32_t num_repetitions,
                                      float scene_x_size, float scene_y_size, float bottom_height, float top_height) {
    MicrowavePushConstants push{};
    push.ray_count = rays;
    push.pass_index = MICROWAVE_PASS_START;
    push.active_mode = r.active_mode ? 1u : 0u;
    push.max_depth = r.max_depth;
    push.soil_count = r.soil_count;
    push.vegetation_count = r.vegetation_count;
    push.response_table_size = r.response_table_size;
    // Negative repetition counts reach the program as 0.
    push.num_repetitions = num_repetitions > 0 ? num_repetitions : 0;
    push.dispatch_width = microwave_dispatch_grid(rays).x;
    push.trunk_count = r.trunk_count;
    push.air_temperature = r.air_temperature;
    push.atmosphere_tau = r.atmosphere_tau;
    push.scene_x_size = scene_x_size;
    push.scene_y_size = scene_y_size;
    push.bottom_height = bottom_height;
    push.top_height = top_height;
    return push;
}

void VulkanSceneManager::ensure_microwave_pipeline() {
    // The family is created by the first run and kept; later runs return here.
    if (!microwave_family_.pipelines.empty()) return;
    create_program_family(*context_, microwave_family_, kMicrowaveLabel,
                          {kMicrowaveBindings, true, sizeof(MicrowavePushConstants)},
                          program_path(trace_shader_, "active_microwave.spv"));
}

namespace {

// Records the three passes over one part, each seeing the last one's writes,
// and makes the results visible to the host.
void record_microwave_passes(VkCommandBuffer cmd, const PipelineFamily& family, VkDescriptorSet set,
                             MicrowavePushConstants push, DispatchGrid grid) {
    // `push` is a copy, so changing the pass index does not touch the caller's constants. The
    // order matters: each pass works on what the one before it left in the state buffer, and the
    // barrier after each dispatch keeps them from overlapping.
    for (uint32_t pass : {MICROWAVE_PASS_START, MICROWAVE_PASS_WALK, MICROWAVE_PASS_FINISH}) {
        push.pass_index = pass;
        record_dispatch(cmd, family.pipelines.front(), family.pipeline_layout, set, &push, sizeof push, grid);
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                              VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
}

// Vulkan has no buffers of size zero, yet each binding needs one, so an empty table is replaced by
// a single `absent` element. The result is a new vector in both cases.
template <class T>
std::vector<T> or_one(const std::vector<T>& values, T absent) {
    return values.empty() ? std::vector<T>{absent} : values;
}

}  // namespace

// Returns four floats per ray, or an empty vector for an empty batch. Throws std::runtime_error
// when the scene is not built and std::invalid_argument when the material map does not cover the
// scene.
std::vector<float> VulkanSceneManager::run_microwave_wavefront(const MicrowaveWavefrontRequest& request) {
    if (!is_built() || top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: build the scene before microwave transport");
    }
    const uint64_t rays = check_microwave_request(request);
    if (rays == 0) return {};

    // Scene triangles with their world normals, crown windings and
    // materials, in primitive order.
    const std::vector<WorldTriangle>& world = world_triangles();
    // Material ids index the request's material map, so each triangle is checked before any id is
    // used for a lookup.
    for (const WorldTriangle& w : world) {
        if (w.material_id < 0 || static_cast<size_t>(w.material_id) >= request.material_map.size()) {
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
        }
    }
    std::vector<uint8_t> crown_materials(request.material_map.size(), 0);
    for (size_t m = 0; m < crown_materials.size(); ++m) {
        const int32_t cls = request.material_map[m];
        // A material is a crown when its class lies in the vegetation range: with 2 soils and 3
        // vegetation classes, classes 2 to 4. The unmapped value -1 falls below the range, as
        // soil_count is never negative here.
        crown_materials[m] = cls >= request.soil_count && cls < request.soil_count + request.vegetation_count ? 1 : 0;
    }
    // One flag per instance, copied below into each of that instance's triangles.
    const std::vector<uint8_t> inward = inward_crown_instances(geometry(), crown_materials);
    std::vector<MicrowaveTriangle> triangles(world.size());
    for (size_t i = 0; i < world.size(); ++i) {
        const WorldTriangle& w = world[i];
        triangles[i] =
            MicrowaveTriangle{w.normal[0],   w.normal[1], w.normal[2], inward[static_cast<size_t>(w.instance_index)],
                              w.material_id, {0, 0, 0}};
    }
    // Cut to one offset per instance, dropping anything past that.
    std::vector<int32_t> offsets = get_instance_primitive_offsets();
    offsets.resize(static_cast<size_t>(num_instances()));

    // Reinterprets the flat parameters as records. The static_assert ties the record's size to the
    // parameter count, so a field added to one without the other fails to compile.
    auto class_records = [](const std::vector<float>& parameters) {
        std::vector<MicrowaveClassRecord> records(parameters.size() / MICROWAVE_CLASS_PARAMETERS);
        static_assert(sizeof(MicrowaveClassRecord) == MICROWAVE_CLASS_PARAMETERS * sizeof(float));
        // Copied whole: an empty table has no record to write through.
        if (!records.empty())
            std::memcpy(records.data(), parameters.data(), records.size() * sizeof(MicrowaveClassRecord));
        return records;
    };
    std::vector<MicrowaveLutRecord> luts(request.lut_info.size() / 8);
    for (size_t k = 0; k < luts.size(); ++k) {
        const uint32_t* v = &request.lut_info[8 * k];
        luts[k] = MicrowaveLutRecord{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }

    // The scene check refuses what the checks above do not cover.
    check_settings();
    // Created on the first run and kept by the manager, so later runs find the same slots.
    if (!microwave_buffers_) microwave_buffers_ = std::make_unique<MicrowaveBuffers>();
    auto& slots = microwave_buffers_->slots;
    const VulkanContext& context = *context_;
    upload_cached_rows(slots[kMicrowaveOrigins], context, request.origins);
    const std::vector<float> unit = unit_directions(request.directions, 4, "Vulkan microwave directions");
    // An empty result from unit_directions means the request's directions are uploaded as they
    // are.
    upload_cached_rows(slots[kMicrowaveDirections], context, unit.empty() ? request.directions : unit);
    upload_cached_rows(slots[kMicrowaveTriangles], context, triangles);
    upload_cached_rows(slots[kMicrowaveInstanceOffsets], context, or_one(offsets, 0));
    // The filler is -1, the map's own value for a material without a class, where 0 would name the
    // first class.
    upload_cached_rows(slots[kMicrowaveMaterialMap], context, or_one(request.material_map, -1));
    upload_cached_rows(slots[kMicrowavePassiveSoil], context, or_one(request.passive_soil_table, 0.0f));
    upload_cached_rows(slots[kMicrowaveActiveSoil], context, or_one(request.active_soil_table, 0.0f));
    upload_cached_rows(slots[kMicrowaveSmoothSoil], context, or_one(request.smooth_soil_table, 0.0f));
    upload_cached_rows(slots[kMicrowaveVegetation], context, class_records(request.vegetation_parameters));
    upload_cached_rows(slots[kMicrowaveTrunks], context, class_records(request.trunk_parameters));
    upload_cached_rows(slots[kMicrowaveTrunkResponse], context, or_one(request.trunk_response_table, 0.0f));
    upload_cached_rows(slots[kMicrowaveTrunkDihedral], context, or_one(request.trunk_dihedral_scattering, 0.0f));
    upload_cached_rows(slots[kMicrowaveDihedralGround], context, or_one(request.dihedral_ground_table, 0.0f));
    upload_cached_rows(slots[kMicrowaveLuts], context, luts);
    upload_cached_rows(slots[kMicrowaveMueller], context, or_one(request.mueller_lut, 0.0f));
    upload_cached_rows(slots[kMicrowaveCosineCdf], context, or_one(request.cosine_cdf, 0.0f));
    upload_cached_rows(slots[kMicrowaveAzimuthCdf], context, or_one(request.azimuth_cdf, 0.0f));
    // A batch runs in parts that reuse one state buffer, each part's rays,
    // states and results bound at their offsets: parts short enough for
    // Ctrl-C to end the run between them, and within maxStorageBufferRange
    // (about 838,000 rays' states on some devices).
    const uint32_t part_limit = std::min<uint64_t>(
        {storage_range_items(context, sizeof(MicrowaveRayState), MICROWAVE_WORKGROUP), kMicrowavePartRays, UINT32_MAX});
    // The state buffer holds one part at most, not the batch. A batch of 1,000,000 rays needs room
    // for no more than 262,144 states, a batch of 1,000 for just 1,000.
    const uint64_t part_rays = std::min<uint64_t>(rays, part_limit);
    Buffer& states = reserve_cached_buffer(slots[kMicrowaveStates], context, part_rays * sizeof(MicrowaveRayState),
                                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    // Unlike the states, the results cover the whole batch, since each part writes its own range
    // and the download comes after the last one.
    Buffer& results = reserve_cached_buffer(slots[kMicrowaveResults], context, rays * sizeof(glsl::vec4),
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ensure_microwave_pipeline();

    CallDescriptorSet set(context, microwave_family_, kMicrowaveBindings - 1, true);
    set.write_acceleration_structure(top_level());
    std::vector<StorageBinding> tables;
    // Entry i of `tables` is slot i + 2, as origins and directions are left out; this is the
    // offset subtracted below. The LUT records, slot 13, are entry 11 and go to binding 10.
    for (size_t slot = kMicrowaveTriangles; slot <= kMicrowaveAzimuthCdf; ++slot) tables.push_back({slots[slot].get()});
    // Bindings 3 to 17 in the program's order.
    set.write_storage_buffers(
        3, {tables[kMicrowaveTriangles - 2], tables[kMicrowaveInstanceOffsets - 2], tables[kMicrowaveMaterialMap - 2],
            tables[kMicrowavePassiveSoil - 2], tables[kMicrowaveActiveSoil - 2], tables[kMicrowaveSmoothSoil - 2],
            tables[kMicrowaveVegetation - 2], tables[kMicrowaveLuts - 2], tables[kMicrowaveMueller - 2],
            tables[kMicrowaveCosineCdf - 2], tables[kMicrowaveAzimuthCdf - 2], tables[kMicrowaveTrunkResponse - 2],
            tables[kMicrowaveTrunks - 2], tables[kMicrowaveTrunkDihedral - 2], tables[kMicrowaveDihedralGround - 2]});
    const RepetitionSettings& repetition = this->repetition();
    // Parts of whole workgroups sized by time: their offsets keep the
    // bindings' alignment, and a ray's stream follows its index in the batch.
    PassSizer sizer = dispatch_pass_sizer(part_limit / MICROWAVE_WORKGROUP);
    uint32_t part = 0;
    // `part` still holds the size of the part just run when the loop steps, so `first` moves on by
    // exactly the rays already done.
    for (uint64_t first = 0; first < rays; first += part) {
        if (first > 0) poll_interrupt_between_passes();
        // Rounded up so that a last, partly filled workgroup is counted. Were a workgroup 64 rays,
        // 130 remaining rays would make 3 groups, and the minimum below would cut their 192 places
        // back to 130.
        const uint64_t groups_left = (rays - first + MICROWAVE_WORKGROUP - 1) / MICROWAVE_WORKGROUP;
        const auto part_groups = static_cast<uint64_t>(sizer.next_pass(static_cast<int64_t>(groups_left)));
        part = static_cast<uint32_t>(std::min<uint64_t>(rays - first, part_groups * MICROWAVE_WORKGROUP));
        const VkDeviceSize ray_offset = first * sizeof(glsl::vec4);
        const VkDeviceSize ray_bytes = VkDeviceSize{part} * sizeof(glsl::vec4);
        // The same descriptor set is rewritten for each part, which Vulkan allows only once the
        // previous submission using it has finished.
        set.write_storage_buffers(1, {{slots[kMicrowaveOrigins].get(), ray_offset, ray_bytes},
                                      {slots[kMicrowaveDirections].get(), ray_offset, ray_bytes}});
        set.write_storage_buffers(
            18, {{&states, 0, VkDeviceSize{part} * sizeof(MicrowaveRayState)}, {&results, ray_offset, ray_bytes}});
        // Takes `part`, the same count the grid below is made from, so the width in the constants
        // matches the dispatch.
        MicrowavePushConstants push = microwave_push(request, part, repetition.num_repetitions, repetition.scene_x_size,
                                                     repetition.scene_y_size, bounds_min()[2], bounds_max()[2]);
        // The bindings start at this part's first ray, so the program counts from 0 within the
        // part and needs this to recover the index in the batch.
        push.first_ray = static_cast<uint32_t>(first);
        const DispatchGrid grid = microwave_dispatch_grid(part);
        context_->immediate_submit(
            [&](VkCommandBuffer cmd) { record_microwave_passes(cmd, microwave_family_, set.set, push, grid); });
    }
    // Parts wrote at their own offsets, so one copy from byte 0 gives the rays in request order
    // however the batch was split.
    std::vector<float> out(rays * 4);
    results.download(out.data(), rays * sizeof(glsl::vec4), 0);
    return out;
}

}  // namespace orvik::vulkan
