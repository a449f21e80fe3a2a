// The passive and active microwave images of a built scene on OptiX: one
// procedure with the pipelines and tags of each mode.
#include "backends/optix/transport/microwave.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/microwave_request.h"
#include "core/require_finite.h"
#include "core/scene/settings.h"

namespace orvik::optix {

namespace {

using programs::MicrowaveDeviceMaterial;
using programs::MicrowaveLaunchParams;
using programs::MicrowaveTables;

// Labels that run_microwave hands to the checks of its device calls, one label per allocation,
// copy, fill or launch. Keeping them in a struct lets a single procedure serve both modes while a
// failure still tells which mode and which step it came from.
struct MicrowaveTags {
    const char* film;
    const char* film_zero;
    const char* hits;
    const char* rngs;
    const char* rngs_up;
    const char* mats;
    const char* mats_up;
    const char* map;
    const char* map_up;
    const char* params;
    const char* params_up;
    const char* crowns;
    const char* crowns_up;
    // Indexed in the order Mueller table, cdf_cts, cdf_dphi, specular. The same index k selects
    // the source, the count and the address in run_microwave and the list in mw_buffer_lists_, so
    // a reordering has to be made in all of them together.
    const char* table[4];
    const char* table_up[4];
    const char* launch;
    const char* sync;
    const char* download;
    const char* sums;
};

// Initialised by position, and nearly all fields are plain strings: an entry moved or left out
// here still compiles but puts the wrong label on a step. The order has to follow the struct.
constexpr MicrowaveTags kPassiveTags{"mw film",
                                     "mw film zero",
                                     "mw hits",
                                     "mw rngs",
                                     "mw rngs up",
                                     "mw mats",
                                     "mw mats up",
                                     "mw map",
                                     "mw map up",
                                     "mw params",
                                     "mw params up",
                                     "mw crowns",
                                     "mw crowns up",
                                     {"mw mueller lut", "mw cdf cts", "mw cdf dphi", "mw specular lut"},
                                     {"mw lut up", "mw cct up", "mw cph up", "mw specular up"},
                                     "launch mw",
                                     "sync mw",
                                     "download mw",
                                     "mw sums"};

constexpr MicrowaveTags kActiveTags{
    "mw active film",
    "mw active film zero",
    "mw active hits",
    "mw active rngs",
    "mw active rngs up",
    "mw active mats",
    "mw active mats up",
    "mw active map",
    "mw active map up",
    "mw active params",
    "mw active params up",
    "mw active crowns",
    "mw active crowns up",
    {"mw active lut M", "mw active lut Cct", "mw active lut Cph", "mw active specular lut"},
    {"mw active lut M up", "mw active lut Cct up", "mw active lut Cph up", "mw active specular up"},
    "launch mw active",
    "sync mw active",
    "download mw active",
    "mw active sums"};

// Indices into mw_buffers_, the device buffers that outlive a call. Their sizes are tracked
// separately in mw_sizes_: [0] pixels, [1] channels, [2] materials. The map's length is that of
// mw_map_.
enum MicrowaveBuffer { kFilm = 0, kHits, kRngs, kMats, kMap, kParams, kCrowns };

// An uploaded copy of values, or 0 for none.
CUdeviceptr upload_table(const float* values, std::size_t count, const char* tag, const char* up_tag) {
    CUdeviceptr address = 0;
    cuda_check(cudaMalloc(reinterpret_cast<void**>(&address), count * sizeof(float)), tag);
    const cudaError_t status =
        cudaMemcpy(reinterpret_cast<void*>(address), values, count * sizeof(float), cudaMemcpyHostToDevice);
    // Freed before the status is checked, because a failing check leaves this function by an
    // exception and the caller would not learn the address.
    if (status != cudaSuccess) release_device(address);
    cuda_check(status, up_tag);
    return address;
}

// Replaces a buffer, freeing the old one first so that the two need not fit in device memory
// together. The old contents are gone even if the new allocation fails, which is why callers
// invalidate the matching size or map before calling.
void allocate(CUdeviceptr& address, std::uint64_t bytes, const char* tag) {
    release_device(address);
    cuda_check(cudaMalloc(reinterpret_cast<void**>(&address), bytes), tag);
}

}  // namespace

// Validates everything that can be judged from the request alone and throws on the first problem.
// run_microwave calls it before it changes any pipeline or device buffer, so a refused request
// leaves the state of earlier calls as it was.
void check_microwave_request(const MicrowaveRequest& request, bool active) {
    // The comparison is negated so that NaN is refused too: NaN > 0 is false. Infinity passes the
    // comparison and is caught by isfinite.
    if (!(request.frequency > 0.0f) || !std::isfinite(request.frequency)) {
        throw std::invalid_argument("frequency must be a positive number of Hz");
    }
    // Outside the range where the models are defined the trunk's cylinder
    // series overflows (3e38 Hz gives NaN brightness temperatures) or every
    // response vanishes (1e-45 Hz gives an all-zero radar image).
    check_microwave_frequency_range(request.frequency);
    if (request.spp < 1) throw std::invalid_argument("spp must be >= 1");
    if (request.max_depth < 1) throw std::invalid_argument("max_depth must be >= 1");
    // The passive mode also accepts 2 channels, the active mode does not. The count scales the
    // film size and is part of the key that decides whether the film is reused.
    const std::int32_t c = request.n_channels;
    const bool channels_ok = active ? (c == 1 || c == 4) : (c == 1 || c == 2 || c == 4);
    if (!channels_ok) {
        throw std::invalid_argument(std::string("n_channels must be ") + (active ? "1 or 4" : "1, 2 or 4") + ", got " +
                                    std::to_string(c));
    }
    check_microwave_atmosphere(request.air_temperature, request.atm_tau, "microwave ");
    // Signed and 64-bit, so that the comparison with map entries below stays signed and an entry
    // of -1 is not turned into a huge unsigned number.
    const auto materials = static_cast<std::int64_t>(request.materials.size());
    for (std::size_t m = 0; m < request.materials.size(); ++m) {
        const MwMaterial& material = request.materials[m];
        // Without a Mueller table the upload step ignores all the other tables and dimensions of
        // the material, so their sizes need no check.
        if (material.mueller_lut.empty()) continue;
        const std::uint64_t cells = static_cast<std::uint64_t>(std::max(material.n_cti, 0)) *
                                    static_cast<std::uint64_t>(std::max(material.n_cts, 0));
        // For 10 x 20 x 36 cells, cells is 200 and dphi is 7200. The Mueller table then needs 7200
        // x 16 = 115200 floats, cdf_cts 200 and cdf_dphi 7200.
        const std::uint64_t dphi = cells * static_cast<std::uint64_t>(std::max(material.n_dphi, 0));
        const std::uint64_t specular = static_cast<std::uint64_t>(std::max(material.n_cos, 0)) * 16;
        // These are lower bounds. Longer tables pass, and the upload copies just the leading part
        // that the dimensions call for. A specular table may be absent, but one that is present
        // has to cover n_cos x 16 floats.
        if (material.mueller_lut.size() < dphi * 16 || material.cdf_cts.size() < cells ||
            material.cdf_dphi.size() < dphi ||
            (!material.specular_mueller.empty() && material.specular_mueller.size() < specular)) {
            throw std::invalid_argument("microwave material " + std::to_string(m) +
                                        " has tables shorter than its dimensions");
        }
    }
    // A non-finite parameter or table value becomes a NaN brightness wherever the material is seen.
    for (const MwMaterial& material : request.materials) {
        // The kind only chooses the name shown in the error: any kind other than soil and trunk is
        // reported under the vegetation names, and the tables of a soil are too.
        const bool soil = material.kind == kMicrowaveSoil;
        const bool trunk = material.kind == kMicrowaveTrunk;
        require_finite(material.params, soil ? "mw_soil_params" : (trunk ? "mw_trunk_params" : "mw_veg_params"));
        const char* tables = trunk ? "mw_trunk_mueller_luts" : "mw_veg_mueller_luts";
        for (const std::vector<float>* table :
             {&material.mueller_lut, &material.cdf_cts, &material.cdf_dphi, &material.specular_mueller}) {
            require_finite(*table, tables);
        }
    }
    // An entry of -1 stands for no microwave material. With an empty material list, -1 is the only
    // entry accepted.
    for (std::size_t i = 0; i < request.material_map.size(); ++i) {
        const std::int32_t entry = request.material_map[i];
        if (entry < -1 || entry >= materials) {
            throw std::invalid_argument("material_map[" + std::to_string(i) + "] = " + std::to_string(entry) +
                                        " is outside [-1, " + std::to_string(materials) + ")");
        }
    }
}

// Packs the parameters of one material into the fixed record the programs read. It reads params 0
// to 11 for soil, 0 to 7 for vegetation and 0 to 6 for a trunk, so params must hold that many.
// Table addresses are not set here; run_microwave adds them after the upload.
MicrowaveDeviceMaterial microwave_device_material(const MwMaterial& material) {
    MicrowaveDeviceMaterial record;
    // Clears padding and unused words as well, since the record is copied to the device byte for
    // byte. A kind without a case below keeps zeros in everything but kind.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.kind = material.kind;
    const float* p = material.params.data();
    switch (material.kind) {
        case kMicrowaveSoil:
            std::memcpy(record.words, p, 9 * sizeof(float));
            // The soil model travels as a float among the parameters; the cast drops any fraction,
            // so 2.0 becomes 2.
            record.soil_model = static_cast<std::int32_t>(p[9]);
            // Zero or a negative value means "not given" for these two parameters: p[10] = 0
            // yields 0.008 and p[11] = 0 yields 0.04.
            record.soil_rms_height = p[10] > 0.0f ? p[10] : 0.008f;
            record.soil_correlation = p[11] > 0.0f ? p[11] : 0.04f;
            break;
        case kMicrowaveVegetation: std::memcpy(record.words, p, 8 * sizeof(float)); break;
        case kMicrowaveTrunk: std::memcpy(record.words, p, 7 * sizeof(float)); break;
        default: break;
    }
    return record;
}

// Initial random state of each pixel, derived from its index alone, so two films with the same
// number of pixels start from identical states. A negative count gives an empty vector.
std::vector<Pcg32> microwave_pixel_streams(std::int32_t pixels) {
    std::vector<Pcg32> states(static_cast<std::size_t>(pixels > 0 ? pixels : 0));
    for (std::size_t i = 0; i < states.size(); ++i) states[i] = programs::microwave_pixel_stream(i);
    return states;
}

std::vector<float> Simulator::simulate_microwave(SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(scene, request, false);
}

std::vector<float> Simulator::simulate_active_microwave(SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(scene, request, true);
}

// Runs one image in either mode: validate, build pipelines, bring the buffers held in the mw_
// members up to date, launch in passes, download. Both modes share those buffers, so a call may
// find a film, random states or a map left by the other mode. Sizes and the map are marked invalid
// before their buffers are replaced and restored after success, so an exception midway leads the
// next call to rebuild them.
std::vector<float> Simulator::run_microwave(SceneManager& scene, const MicrowaveRequest& request, bool active) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    check_microwave_request(request, active);
    // The scene check refuses what the checks above do not cover.
    scene.check_settings();
    // A film of no pixels would come back empty, as if rendered.
    require_sensor_image_size(scene.sensor());
    // The crowns through the map the programs will read: this call's, or
    // the one kept from an earlier call.
    const std::vector<std::int32_t>& crown_map = request.material_map.empty() ? mw_map_ : request.material_map;
    // One flag per map entry, 1 where the entry leads to a vegetation material of this request.
    std::vector<std::uint8_t> crown_materials(crown_map.size(), 0);
    for (std::size_t m = 0; m < crown_map.size(); ++m) {
        const std::int32_t entry = crown_map[m];
        // The upper bound matters for a map kept from an earlier call: check_microwave_request has
        // tested only this request's map, and a kept entry of 3 would read past a list of two
        // materials.
        crown_materials[m] = entry >= 0 && static_cast<std::size_t>(entry) < request.materials.size() &&
                                     request.materials[static_cast<std::size_t>(entry)].kind == kMicrowaveVegetation
                                 ? 1
                                 : 0;
    }
    const std::vector<std::uint8_t> inward = inward_crown_instances(scene.geometry(), crown_materials);
    const MicrowaveTags& tags = active ? kActiveTags : kPassiveTags;

    ensure_shared_programs();
    build_mw_pipeline();
    // The passive pipeline and binding table are built in both modes; the active mode adds its own
    // pair. Each pipeline is built before its table, because the table's records take their
    // headers from the program groups.
    build_mw_sbt(scene);
    if (active) {
        build_mw_active_pipeline();
        build_mw_active_sbt(scene);
    }

    SceneLaunchParams scene_block;
    std::memset(static_cast<void*>(&scene_block), 0, sizeof scene_block);
    scene.fill_launch_params(scene_block);
    const std::int32_t width = scene_block.sensor.width;
    const std::int32_t height = scene_block.sensor.height;
    const std::int64_t pixels64 = static_cast<std::int64_t>(width) * height;
    const std::int64_t values64 = pixels64 * request.n_channels;
    // The limit applies to pixels times channels, not to pixels. 30000 x 20000 pixels with 4
    // channels makes 2.4e9 values, above 2147483647, and is refused although the 6e8 pixels alone
    // would fit.
    if (width < 0 || height < 0 || values64 > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("microwave image of " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels exceeds native device indexing");
    }
    // Cannot truncate: there is at least one channel, so the pixel count is no larger than the
    // value count just checked.
    const auto pixels = static_cast<std::int32_t>(pixels64);
    const auto n = static_cast<std::uint64_t>(pixels);
    const auto film_values = n * static_cast<std::uint64_t>(request.n_channels);

    // The key is the number of pixels, not the shape: 200 x 100 and 100 x 200 share buffers. The
    // random states are uploaded only in this branch, so a further call of the same size uses the
    // states as they stand on the device.
    if (mw_sizes_[0] != pixels || mw_sizes_[1] != request.n_channels || mw_buffers_[kFilm] == 0) {
        // Unfinished until the states are up: a failure reallocates next call.
        mw_sizes_[0] = -1;
        // The minimum of one element keeps a zero-byte request from reaching cudaMalloc.
        allocate(mw_buffers_[kFilm], std::max<std::uint64_t>(film_values, 1) * sizeof(float), tags.film);
        allocate(mw_buffers_[kHits], std::max<std::uint64_t>(n, 1) * sizeof(programs::MicrowaveHit), tags.hits);
        allocate(mw_buffers_[kRngs], std::max<std::uint64_t>(n, 1) * sizeof(Pcg32), tags.rngs);
        const std::vector<Pcg32> states = microwave_pixel_streams(pixels);
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(mw_buffers_[kRngs]), states.data(), n * sizeof(Pcg32),
                              cudaMemcpyHostToDevice),
                   tags.rngs_up);
        mw_sizes_[0] = pixels;
        mw_sizes_[1] = request.n_channels;
    }
    // A reused film still holds the previous image, so it is cleared on every call.
    cuda_check(cudaMemset(reinterpret_cast<void*>(mw_buffers_[kFilm]), 0, film_values * sizeof(float)), tags.film_zero);

    const auto count = static_cast<std::int32_t>(request.materials.size());
    // Without materials, the records and tables of an earlier call stay allocated, but the launch
    // block carries a material count of 0.
    if (count > 0) {
        std::vector<MicrowaveDeviceMaterial> records;
        records.reserve(request.materials.size());
        // Frees the tables of the previous call and gives each list one empty slot per material,
        // so that tables of material m can be stored at [k][m]. Slots not yet filled when an
        // upload fails stay 0, and the next call with materials frees the filled ones.
        for (std::vector<CUdeviceptr>& list : mw_buffer_lists_) {
            for (CUdeviceptr& address : list) release_device(address);
            list.assign(request.materials.size(), 0);
        }
        for (std::size_t m = 0; m < request.materials.size(); ++m) {
            const MwMaterial& material = request.materials[m];
            MicrowaveDeviceMaterial record = microwave_device_material(material);
            const bool scattering = material.kind == kMicrowaveVegetation || material.kind == kMicrowaveTrunk;
            if (scattering && !material.mueller_lut.empty()) {
                const std::uint64_t cells = static_cast<std::uint64_t>(material.n_cti) * material.n_cts;
                const std::uint64_t dphi = cells * material.n_dphi;
                // Only trunks use a specular table; one supplied with vegetation is not uploaded.
                const bool specular =
                    material.kind == kMicrowaveTrunk && !material.specular_mueller.empty() && material.n_cos > 0;
                const float* sources[4] = {material.mueller_lut.data(), material.cdf_cts.data(),
                                           material.cdf_dphi.data(), material.specular_mueller.data()};
                // A count of 0 skips the upload and leaves the address 0, so the data pointer of
                // an empty specular table is not read.
                const std::uint64_t counts[4] = {dphi * 16, cells, dphi,
                                                 specular ? static_cast<std::uint64_t>(material.n_cos) * 16 : 0};
                // Owns the addresses until all the uploads of this material have succeeded. They
                // are not in mw_buffer_lists_ yet, so the handler below has to free them or they
                // would leak.
                CUdeviceptr made[4] = {0, 0, 0, 0};
                try {
                    for (int k = 0; k < 4; ++k) {
                        if (counts[k] > 0)
                            made[k] = upload_table(sources[k], counts[k], tags.table[k], tags.table_up[k]);
                    }
                } catch (...) {
                    for (CUdeviceptr& address : made) release_device(address);
                    throw;
                }
                // Starts zeroed, so a material without a specular table keeps a zero address and
                // n_cos of 0.
                MicrowaveTables tables{};
                tables.mueller = made[0];
                tables.cdf_cts = made[1];
                tables.cdf_dphi = made[2];
                tables.n_cti = material.n_cti;
                tables.n_cts = material.n_cts;
                tables.n_dphi = material.n_dphi;
                if (specular) {
                    tables.specular = made[3];
                    tables.n_cos = material.n_cos;
                }
                // From here the member lists own the tables, which remain on the device after the
                // launch until the next call that brings materials.
                for (int k = 0; k < 4; ++k) mw_buffer_lists_[k][m] = made[k];
                // Copied over the packed record at a byte offset. Parameter words lying within
                // this range would be overwritten, so the record's layout and the offset must
                // change together.
                std::memcpy(reinterpret_cast<unsigned char*>(&record) + programs::kMicrowaveTablesOffset, &tables,
                            sizeof tables);
            }
            // Added for every material, with or without tables, so that a record's index equals
            // the material index used in the map.
            records.push_back(record);
        }
        if (mw_sizes_[2] != count || mw_buffers_[kMats] == 0) {
            mw_sizes_[2] = -1;
            allocate(mw_buffers_[kMats], records.size() * sizeof(MicrowaveDeviceMaterial), tags.mats);
            mw_sizes_[2] = count;
        }
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(mw_buffers_[kMats]), records.data(),
                              records.size() * sizeof(MicrowaveDeviceMaterial), cudaMemcpyHostToDevice),
                   tags.mats_up);
    }

    // Padded with -1 to the scene's materials, also when a later scene has
    // more: the programs index the map by the optical material.
    const auto scene_materials = static_cast<std::size_t>(std::max(scene_block.material_count, 0));
    // Covers a call without a map after the scene has gained materials. A kept map {0, 1} with 4
    // scene materials becomes {0, 1, -1, -1} and is uploaded again. If no map was ever uploaded
    // there is nothing to extend.
    const bool grow = mw_buffers_[kMap] != 0 && mw_map_.size() < scene_materials;
    if (!request.material_map.empty() || grow) {
        // A copy, since mw_map_ may be its source and is cleared before the upload.
        std::vector<std::int32_t> map = request.material_map.empty() ? mw_map_ : request.material_map;
        if (map.size() < scene_materials) map.resize(scene_materials, -1);
        // Emptied first and set again only after the upload, so that after a failure mw_map_ does
        // not describe a map the device lacks.
        mw_map_.clear();
        allocate(mw_buffers_[kMap], map.size() * sizeof(std::int32_t), tags.map);
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(mw_buffers_[kMap]), map.data(), map.size() * sizeof(std::int32_t),
                              cudaMemcpyHostToDevice),
                   tags.map_up);
        mw_map_ = std::move(map);
    }

    // Only a scene with an inward crown needs the windings.
    release_device(mw_buffers_[kCrowns]);
    // Rebuilt on every call, because the flags depend on the current scene, map and material
    // kinds. A single 1 is enough to upload the whole array, one byte per element.
    if (std::find(inward.begin(), inward.end(), std::uint8_t{1}) != inward.end()) {
        allocate(mw_buffers_[kCrowns], inward.size(), tags.crowns);
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(mw_buffers_[kCrowns]), inward.data(), inward.size(),
                              cudaMemcpyHostToDevice),
                   tags.crowns_up);
    }

    // Both modes use the same block type, so one allocation of fixed size serves all calls.
    if (mw_buffers_[kParams] == 0) {
        cuda_check(cudaMalloc(reinterpret_cast<void**>(&mw_buffers_[kParams]), sizeof(MicrowaveLaunchParams)),
                   tags.params);
    }
    MicrowaveLaunchParams block;
    // Zeroes padding along with the fields, since the block is uploaded as raw bytes.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.film = mw_buffers_[kFilm];
    block.width = width;
    block.height = height;
    block.n_channels = request.n_channels;
    block.ias_handle = scene_block.ias_handle;
    block.materials = mw_buffers_[kMats];
    block.material_count = count;
    block.material_map = mw_buffers_[kMap];
    block.frequency = request.frequency;
    block.wavelength = programs::microwave_wavelength(request.frequency);
    block.air_temperature = request.air_temperature;
    block.atm_tau = request.atm_tau;
    block.sensor = scene_block.sensor;
    block.max_depth = request.max_depth;
    block.spp = request.spp;
    block.hits = mw_buffers_[kHits];
    block.rngs = mw_buffers_[kRngs];
    block.pixels = pixels;
    block.tile_x = scene_block.scene_x_size;
    block.tile_y = scene_block.scene_y_size;
    block.bottom_height = scene_block.domain_min[2];
    block.top_height = scene_block.domain_max[2];
    block.num_repetitions = scene_block.num_repetitions;
    block.crown_inward = mw_buffers_[kCrowns];
    std::vector<float> film(film_values);
    // No launch takes place for an empty image; the block is still uploaded, with all samples
    // counted as one pass, and an empty vector is returned.
    if (pixels == 0) {
        block.pass_samples = block.spp;
        cuda_check(
            cudaMemcpy(reinterpret_cast<void*>(mw_buffers_[kParams]), &block, sizeof block, cudaMemcpyHostToDevice),
            tags.params_up);
        return film;
    }
    // Pipeline and binding table have to come from the same mode, as the table's records belong to
    // that pipeline's programs.
    const OptixPipeline pipeline = active ? mw_active_pipeline_ : mw_pipeline_;
    const OptixShaderBindingTable& sbt = active ? mw_active_sbt_ : mw_sbt_;
    // The pixels' sums between passes: none for a run of one pass.
    std::optional<ScopedDeviceBuffer> sums;
    block.sums = 0;
    // The lambda runs once per span of rows and samples. The first span that is not the whole run
    // allocates the sums, 4 floats per pixel, or 16 MB for 1000 x 1000 pixels; later spans find
    // the address set and reuse it. The buffer is declared outside the lambda so that it lasts
    // across passes.
    run_row_passes(request.spp, width, height, [&](const RowSpan& span, bool whole) {
        if (!whole && block.sums == 0) {
            sums.emplace(n * 4 * sizeof(float), tags.sums);
            block.sums = sums->address();
        }
        // Only these fields differ between passes. The launch is span.rows high rather than the
        // full image, so first_row is needed to place the span in the film.
        block.first_sample = span.first_sample;
        block.pass_samples = span.samples;
        block.first_row = span.first_row;
        launch_pass(pipeline, nullptr, mw_buffers_[kParams], &block, sizeof block, sbt, width, span.rows, 1,
                    {tags.params_up, tags.launch, tags.sync});
    });
    // Copied once, after the last pass, when every span has contributed to the film.
    cuda_check(cudaMemcpy(film.data(), reinterpret_cast<const void*>(mw_buffers_[kFilm]), film_values * sizeof(float),
                          cudaMemcpyDeviceToHost),
               tags.download);
    return film;
}

}  // namespace orvik::optix
