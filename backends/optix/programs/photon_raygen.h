// The ray generations of the forward (fPAR, BRF) and flux (irradiance-map)
// modules: each launch index is one photon of the current batch, traced by
// the photon bodies the CPU backend runs (core/transport/), through OptiX.
// Photon = the batch's first photon + launch index, so every photon draws
// the stream the CPU gives it. Scenes with optical turbid media run the
// turbid bodies over the media of backward_turbid_media.h; a photon whose
// walk fails ORs its failure bits into the launch's status word, and the
// host raises. A photon keeps its f64 band weights in the program's own
// storage up to kPhotonProgramBands bands, past them in its row of the
// dynamic-spectrum buffer. Every photon of the launch adds to the same
// tallies: fixed-point words with integer atomics
// (core/device/fixed_point_tally.h), so the sums do not depend on the order
// the photons run in. The power a photon carries is absolute (area per
// photon over its source's probability); the host decodes the words.
#pragma once

#include <cstdint>
#include <cstring>

#include "backends/optix/programs/backward_raygen.h"
#include "backends/optix/programs/backward_turbid_media.h"
#include "backends/optix/programs/photon_launch.h"
#include "core/device/fixed_point_tally.h"
#include "core/transport/flux_photon.h"
#include "core/transport/forward_photon.h"

namespace orvik::optix::programs {

struct WordAtomicAdd {
    ORVIK_HD unsigned long long operator()(unsigned long long* word, unsigned long long value) const {
        return atomicAdd(word, value);
    }
};

// Adds to a tally that every photon of the launch shares. The photon bodies
// address a tally's values as doubles; each is the low word of a value,
// whose high word lies high_offset words further on. Every tally starts at
// a multiple of the bands and runs over the band last, so a value's band is
// its index among the low words modulo the bands, and it adds at that
// band's exponent. An add past the tallies' range counts in the overflow
// word, and the host refuses the run.
struct FixedPointPhotonAdd {
    std::int64_t high_offset = 0;
    unsigned long long* overflow = nullptr;  // 2 x high_offset words past the first low word
    const std::int32_t* exponents = nullptr;  // per band, after the overflow word
    std::int32_t bands = 1;

    ORVIK_HD void operator()(double* at, double value) const {
        auto* low = reinterpret_cast<unsigned long long*>(at);
        const std::int64_t index = low - (overflow - 2 * high_offset);
        bool past = false;
        const FixedPointWords w = fixed_point_words(value, exponents[index % bands], past);
        past = add_fixed_point_words(low, low + high_offset, w, WordAtomicAdd{}) || past;
        if (past) atomicAdd(overflow, 1ull);
    }
};

ORVIK_PROGRAM_HELPER FixedPointPhotonAdd photon_add(const PhotonLaunchCommon& common) {
    auto* overflow = reinterpret_cast<unsigned long long*>(common.tally_overflow);
    return FixedPointPhotonAdd{common.tally_high_offset, overflow, reinterpret_cast<const std::int32_t*>(overflow + 1),
                               common.bands};
}

// The photon bodies' tracer over OptiX (see core/transport/photon_walk.h).
struct OptixPhotonTracer {
    OptixBackwardTracer tracer;
    const std::int32_t* material_medium_ids = nullptr;  // per material: medium index or -1
    std::int32_t material_count = 0;

    ORVIK_HD ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax) const {
        return tracer.closest(o, d, tmin, tmax);
    }
    ORVIK_HD bool occluded_through_tiles(Vec3f o, Vec3f d, float distance) const {
        return tracer.occluded(o, d, distance);
    }
    ORVIK_HD std::int32_t boundary_medium_of_material(std::int32_t material) const {
        if (material_medium_ids == nullptr || material < 0 || material >= material_count) return -1;
        return material_medium_ids[material];
    }
};

// The scene as the photon bodies read it, from the scene part of the block.
ORVIK_PROGRAM_HELPER PhotonSceneView photon_scene_view(const SceneLaunchParams& p) {
    const BackwardSceneView backward = backward_scene_view(p);
    PhotonSceneView v;
    v.materials = backward.materials;
    v.material_list = backward.material_list;
    v.material_count = backward.material_count;
    v.media = device_table<OpticalTurbidMediumRecord>(p.optical_turbid_media);
    v.medium_count = p.optical_turbid_medium_count;
    v.tile_x = p.scene_x_size;
    v.tile_y = p.scene_y_size;
    v.heights = SceneHeights{p.domain_min[2], p.domain_max[2]};
    EmissionSceneView& e = v.emission;
    e.params = backward.materials.params;
    const SceneEmitter* emitter = p.has_emitter != 0 ? device_table<SceneEmitter>(p.emitter) : nullptr;
    if (emitter != nullptr) {
        // As the CPU emits: the direction as stored.
        e.sun_direction = load_vec3(emitter->direction);
        e.sun_spectral_offset = emitter->spectral_offset;
    }
    e.sky = backward.sky;
    e.num_repetitions = p.num_repetitions;
    e.scene_x_size = p.scene_x_size;
    e.scene_y_size = p.scene_y_size;
    e.bounds_min = load_vec3(p.domain_min);
    e.bounds_max = load_vec3(p.domain_max);
    return v;
}

// The photon of this launch index, -1 past the batch (the last row of a
// batch has surplus threads).
ORVIK_PROGRAM_HELPER std::int64_t launch_photon(const PhotonLaunchHeader& header, const PhotonLaunchCommon& common,
                                                std::int32_t batch_photons) {
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<std::int32_t>(index.x);
    const auto row = static_cast<std::int32_t>(index.y);
    if (x >= header.width || row >= header.rows) return -1;
    const std::int64_t launch = static_cast<std::int64_t>(row) * header.width + x;
    if (launch >= batch_photons) return -1;
    return common.first_photon + launch;
}

ORVIK_PROGRAM_HELPER OptixPhotonTracer photon_tracer(const SceneLaunchParams& scene, const PhotonLaunchCommon& common,
                                                     std::int64_t launch, PathHit& local_hit) {
    OptixPhotonTracer t;
    t.tracer.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    t.tracer.slot = common.hits != 0 ? reinterpret_cast<PathHit*>(common.hits) + launch : &local_hit;
    t.tracer.num_repetitions = scene.num_repetitions;
    t.tracer.tile_x = scene.scene_x_size;
    t.tracer.tile_y = scene.scene_y_size;
    t.tracer.heights = SceneHeights{scene.domain_min[2], scene.domain_max[2]};
    t.material_medium_ids = device_table<std::int32_t>(scene.material_medium_map);
    t.material_count = scene.material_count;
    return t;
}

// What both ray generations read before their own words: the photon of
// this thread, the scene view and the tracer; photon < 0 ends the thread.
struct PhotonLaunchStart {
    std::int64_t photon = -1;
    SceneLaunchParams scene;
    PhotonSceneView view;
    OptixPhotonTracer tracer;
    PathHit local_hit;

    ORVIK_HD bool turbid() const { return scene.optical_turbid_medium_count > 0; }
    ORVIK_HD OptixTurbidMedia media() const { return optix_turbid_media(scene, tracer.tracer); }
};

enum class PhotonSpectrum { in_registers, in_buffers };

// The photon's `values` x bands f64 values: `own` (the program's storage of
// values x kPhotonProgramBands) or its row of the dynamic-spectrum buffer;
// null when the spectrum does not fit there.
template <PhotonSpectrum Spectrum>
ORVIK_PROGRAM_HELPER double* photon_values(const PhotonLaunchCommon& common, std::int64_t launch, double* own,
                                           std::int32_t values) {
    if constexpr (Spectrum == PhotonSpectrum::in_registers) {
        return common.bands <= kPhotonProgramBands ? own : nullptr;
    } else {
        if (common.dynamic_throughput == 0) return nullptr;
        const std::int64_t row = static_cast<std::int64_t>(common.bands) * values;
        return reinterpret_cast<double*>(common.dynamic_throughput) + launch * row;
    }
}

// ORs a photon's failure bits into the launch's status word.
ORVIK_PROGRAM_HELPER void report_photon_status(const LaunchBlock& block, std::uint32_t status) {
    auto* word = reinterpret_cast<std::uint32_t*>(photon_header(block).transport_status);
    if (status != 0 && word != nullptr) atomicOr(word, status);
}

template <class Tail>
ORVIK_PROGRAM_HELPER void start_photon(const LaunchBlock& block, const Tail& tail, PhotonLaunchStart& start) {
    if (tail.common.bands < 1) return;
    const std::int64_t photon = launch_photon(photon_header(block), tail.common, tail.batch_photons);
    if (photon < 0) return;
    std::memcpy(&start.scene, block.bytes + kBlockScene, sizeof start.scene);
    start.view = photon_scene_view(start.scene);
    start.tracer = photon_tracer(start.scene, tail.common, photon - tail.common.first_photon, start.local_hit);
    start.photon = photon;
}

template <PhotonSpectrum Spectrum>
ORVIK_PROGRAM_HELPER void flux_photon(const LaunchBlock& block, const FluxLaunchTail& tail) {
    if (tail.down == 0 || tail.up == 0) return;
    PhotonLaunchStart start;
    start_photon(block, tail, start);
    if (start.photon < 0) return;
    double own[Spectrum == PhotonSpectrum::in_registers ? kFluxPhotonValues * kPhotonProgramBands : 1];
    double* weights =
        photon_values<Spectrum>(tail.common, start.photon - tail.common.first_photon, own, kFluxPhotonValues);
    if (weights == nullptr) return;

    FluxGrid grid;
    grid.nx = tail.nx;
    grid.ny = tail.ny;
    grid.cell_w = tail.extent_x / static_cast<float>(tail.nx);
    grid.cell_h = tail.extent_y / static_cast<float>(tail.ny);
    FluxPhotonSettings settings;
    settings.area_per_photon = tail.area_per_photon;
    settings.prob_sun = tail.prob_sun;
    settings.bands = tail.common.bands;
    settings.max_bounces = tail.max_bounces;
    settings.max_depth = tail.common.max_depth;
    settings.rr_depth = tail.common.rr_depth;
    FluxTallies tallies;
    tallies.down = reinterpret_cast<double*>(tail.down);
    tallies.up = reinterpret_cast<double*>(tail.up);
    tallies.down_direct = reinterpret_cast<double*>(tail.direct);
    tallies.down_diffuse = reinterpret_cast<double*>(tail.diffuse);
    if (start.turbid()) {
        tallies.grid = reinterpret_cast<double*>(tail.grid);
        tallies.grid_direct = reinterpret_cast<double*>(tail.grid_direct);
        tallies.grid_diffuse = reinterpret_cast<double*>(tail.grid_diffuse);
        if (tail.leaf != 0 && tail.leaf_offsets != 0) {
            tallies.leaf = reinterpret_cast<double*>(tail.leaf);
            tallies.leaf_offsets = device_table<std::int32_t>(tail.leaf_offsets);
            tallies.total_leaves = tail.leaf_primitives;
        }
        tallies.media = reinterpret_cast<double*>(tail.media);
        tallies.terrain = reinterpret_cast<double*>(tail.terrain);
        tallies.escaped = reinterpret_cast<double*>(tail.escaped);
        tallies.incident = reinterpret_cast<double*>(tail.incident);
        report_photon_status(
            block, trace_flux_photon_turbid(start.view, start.tracer, start.media(), start.photon, grid, settings,
                                            tallies, weights, photon_add(tail.common)));
        return;
    }
    trace_flux_photon_mesh(start.view, start.tracer, start.photon, grid, settings, tallies, weights,
                           photon_add(tail.common));
}

ORVIK_PROGRAM_HELPER void flux_raygen(const LaunchBlock& block) {
    const FluxLaunchTail tail = photon_tail<FluxLaunchTail>(block);
    if (tail.common.bands <= kPhotonProgramBands) {
        flux_photon<PhotonSpectrum::in_registers>(block, tail);
    } else {
        flux_photon<PhotonSpectrum::in_buffers>(block, tail);
    }
}

template <PhotonSpectrum Spectrum>
ORVIK_PROGRAM_HELPER void forward_photon(const LaunchBlock& block, const ForwardLaunchTail& tail, bool turbid) {
    if (tail.grid == 0 || tail.layer_heights == 0) return;
    PhotonLaunchStart start;
    start_photon(block, tail, start);
    if (start.photon < 0) return;
    double own[Spectrum == PhotonSpectrum::in_registers ? kForwardPhotonValues * kPhotonProgramBands : 1];
    double* scratch =
        photon_values<Spectrum>(tail.common, start.photon - tail.common.first_photon, own, kForwardPhotonValues);
    if (scratch == nullptr) return;

    ForwardGrid grid;
    grid.nx = tail.nx;
    grid.ny = tail.ny;
    grid.layers = tail.layers;
    grid.cell_w = tail.cell_x;
    grid.cell_h = tail.cell_y;
    grid.layer_heights = device_table<float>(tail.layer_heights);
    ForwardPhotonSettings settings;
    settings.area_per_photon = tail.area_per_photon;
    settings.prob_sun = tail.prob_sun;
    settings.bands = tail.common.bands;
    settings.max_depth = tail.common.max_depth;
    settings.rr_depth = tail.common.rr_depth;
    settings.terrain_instance_id = tail.terrain_instance_id;
    settings.brf_directions = device_table<float>(tail.brf_directions);
    settings.num_brf_dirs = tail.brf_directions != 0 ? tail.num_brf_dirs : 0;
    ForwardTallies tallies;
    tallies.grid = reinterpret_cast<double*>(tail.grid);
    tallies.grid_direct = reinterpret_cast<double*>(tail.grid_direct);
    tallies.grid_diffuse = reinterpret_cast<double*>(tail.grid_diffuse);
    tallies.escaped = reinterpret_cast<double*>(tail.escaped);
    tallies.incident = reinterpret_cast<double*>(tail.incident);
    tallies.brf = reinterpret_cast<double*>(tail.brf);
    tallies.albedo = reinterpret_cast<double*>(tail.albedo);
    tallies.terrain = reinterpret_cast<double*>(tail.terrain);
    if (tail.per_leaf != 0 && tail.leaf != 0 && tail.leaf_offsets != 0) {
        tallies.leaf = reinterpret_cast<double*>(tail.leaf);
        tallies.leaf_offsets = device_table<std::int32_t>(tail.leaf_offsets);
        tallies.total_leaves = tail.leaf_primitives;
    }
    if (turbid) {
        tallies.media = reinterpret_cast<double*>(tail.media);
        report_photon_status(
            block, trace_forward_photon_turbid(start.view, start.tracer, start.media(), start.photon, grid, settings,
                                               tallies, scratch, photon_add(tail.common)));
        return;
    }
    trace_forward_photon_mesh(start.view, start.tracer, start.photon, grid, settings, tallies, scratch,
                              photon_add(tail.common));
}

// `turbid` selects the body of scenes with optical turbid media.
ORVIK_PROGRAM_HELPER void forward_raygen(const LaunchBlock& block, bool turbid) {
    const ForwardLaunchTail tail = photon_tail<ForwardLaunchTail>(block);
    if (tail.common.bands <= kPhotonProgramBands) {
        forward_photon<PhotonSpectrum::in_registers>(block, tail, turbid);
    } else {
        forward_photon<PhotonSpectrum::in_buffers>(block, tail, turbid);
    }
}

}  // namespace orvik::optix::programs
