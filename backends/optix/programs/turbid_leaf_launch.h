// The words of the Turbid leaf reverse-transfer launch around the scene
// part: the launch writes them with write_turbid_leaf_launch, the ray
// generation reads them back with turbid_leaf_tail. Addresses are device
// addresses, 0 for an absent buffer; every other byte of the block beyond
// the scene part is zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

struct TurbidLeafTail {
    std::uint64_t transport_status = 0;  // u32 word the rays OR their failure bits into
    std::int32_t bands = 0;
    std::uint32_t seed = 0;  // (high ^ low 32 bits of the request's seed), bit 31 clear
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};
    std::uint64_t positions = 0;  // f32 x 3 per sample
    std::uint64_t normals = 0;
    std::uint64_t medium_ids = 0;  // i32 per sample
    std::uint64_t instance_ids = 0;
    std::uint64_t active_offsets = 0;  // i32, samples + 1
    std::uint64_t active_medium_ids = 0;
    std::uint64_t active_instance_ids = 0;
    std::int32_t samples = 0;
    std::int32_t sample_bands = 0;
    std::int32_t rays = 0;  // per sample, band and face
    std::int32_t max_depth = 0;
    std::uint64_t sun_irradiance = 0;  // f32 per band
    std::uint64_t sky_diffuse_radiance = 0;
    std::uint64_t directional_sky = 0;  // f32, bands x 16 x 32, or 0
    std::uint64_t medium_reflectance = 0;  // f32, media x bands
    std::uint64_t medium_back_reflectance = 0;
    std::uint64_t medium_transmittance = 0;
    std::uint64_t top = 0;  // f32, bands x samples (band-major)
    std::uint64_t bottom = 0;
    std::uint64_t direct_top = 0;
    std::uint64_t direct_bottom = 0;
    std::uint64_t sunlit_probability = 0;  // f32 per sample
    std::uint8_t thermal_mode = 0;
    std::int32_t first_ray = 0;  // the rays run in passes: the pass's first ray
    std::uint64_t instance_lw_radiance = 0;  // f32 per scene instance, or 0
    std::uint64_t instance_emissivity = 0;
    std::int32_t pass_rays = 0;  // the pass's rays, from first_ray
};

// Block offsets of the words (the rest of the block beyond the scene part is zero).
namespace turbid_leaf_offsets {
inline constexpr std::size_t kTransportStatus = 0;
inline constexpr std::size_t kBands = 948;
inline constexpr std::size_t kSeed = 1024;
inline constexpr std::size_t kSunDirection = 1388;
inline constexpr std::size_t kSampleArrays = 1616;  // seven addresses
inline constexpr std::size_t kCounts = 1672;        // samples, bands, rays, depth
inline constexpr std::size_t kSpectra = 1688;       // sun, sky, directional sky
inline constexpr std::size_t kMediumOptics = 1712;  // three addresses
inline constexpr std::size_t kOutputs = 1736;       // top, bottom, direct top, direct bottom, sunlit
inline constexpr std::size_t kThermalMode = 1776;
inline constexpr std::size_t kFirstRay = 1780;
inline constexpr std::size_t kInstanceArrays = 1784;  // radiance, emissivity
inline constexpr std::size_t kPassRays = 1800;
}  // namespace turbid_leaf_offsets
static_assert(turbid_leaf_offsets::kPassRays + 4 <= sizeof(LaunchParams));
static_assert(turbid_leaf_offsets::kBands >= offsetof(LaunchParams, tail));

namespace turbid_leaf_detail {

// Copies `bytes` between the block at `offset` and `value`, either way.
ORVIK_HD inline void put(unsigned char* block, std::size_t offset, const void* value, std::size_t bytes) {
    std::memcpy(block + offset, value, bytes);
}
ORVIK_HD inline void get(const unsigned char* block, std::size_t offset, void* value, std::size_t bytes) {
    std::memcpy(value, block + offset, bytes);
}

// Visits every word of the tail with its block offset, in block order.
template <class Tail, class Visit>
ORVIK_HD void each_word(Tail& t, const Visit& visit) {
    namespace o = turbid_leaf_offsets;
    visit(o::kTransportStatus, &t.transport_status, 8);
    visit(o::kBands, &t.bands, sizeof t.bands);
    visit(o::kSeed, &t.seed, sizeof t.seed);
    visit(o::kSunDirection, t.sun_direction, sizeof t.sun_direction);
    visit(o::kSampleArrays, &t.positions, 8);
    visit(o::kSampleArrays + 8, &t.normals, 8);
    visit(o::kSampleArrays + 16, &t.medium_ids, 8);
    visit(o::kSampleArrays + 24, &t.instance_ids, 8);
    visit(o::kSampleArrays + 32, &t.active_offsets, 8);
    visit(o::kSampleArrays + 40, &t.active_medium_ids, 8);
    visit(o::kSampleArrays + 48, &t.active_instance_ids, 8);
    visit(o::kCounts, &t.samples, 4);
    visit(o::kCounts + 4, &t.sample_bands, 4);
    visit(o::kCounts + 8, &t.rays, 4);
    visit(o::kCounts + 12, &t.max_depth, 4);
    visit(o::kSpectra, &t.sun_irradiance, 8);
    visit(o::kSpectra + 8, &t.sky_diffuse_radiance, 8);
    visit(o::kSpectra + 16, &t.directional_sky, 8);
    visit(o::kMediumOptics, &t.medium_reflectance, 8);
    visit(o::kMediumOptics + 8, &t.medium_back_reflectance, 8);
    visit(o::kMediumOptics + 16, &t.medium_transmittance, 8);
    visit(o::kOutputs, &t.top, 8);
    visit(o::kOutputs + 8, &t.bottom, 8);
    visit(o::kOutputs + 16, &t.direct_top, 8);
    visit(o::kOutputs + 24, &t.direct_bottom, 8);
    visit(o::kOutputs + 32, &t.sunlit_probability, 8);
    visit(o::kThermalMode, &t.thermal_mode, 1);
    visit(o::kFirstRay, &t.first_ray, 4);
    visit(o::kInstanceArrays, &t.instance_lw_radiance, 8);
    visit(o::kInstanceArrays + 8, &t.instance_emissivity, 8);
    visit(o::kPassRays, &t.pass_rays, 4);
}

}  // namespace turbid_leaf_detail

// Zeroes the block, puts the scene part at its place and the tail's words
// at theirs.
inline void write_turbid_leaf_launch(LaunchParams& block, const SceneLaunchParams& scene, const TurbidLeafTail& tail) {
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.scene = scene;
    auto* bytes = reinterpret_cast<unsigned char*>(&block);
    turbid_leaf_detail::each_word(tail, [&](std::size_t offset, const void* value, std::size_t size) {
        turbid_leaf_detail::put(bytes, offset, value, size);
    });
}

ORVIK_HD inline TurbidLeafTail turbid_leaf_tail(const LaunchBlock& block) {
    TurbidLeafTail tail;
    turbid_leaf_detail::each_word(tail, [&](std::size_t offset, void* value, std::size_t size) {
        turbid_leaf_detail::get(block.bytes, offset, value, size);
    });
    return tail;
}

}  // namespace orvik::optix::programs
