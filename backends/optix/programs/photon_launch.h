// The forward (fPAR, BRF) and flux (irradiance-map) launches' words around
// the scene part of the launch block: the launch size in the header and each
// mode's tail at offset 928. The host fills them with write_photon_launch;
// the ray generations read them back with photon_header and forward_tail or
// flux_tail. Addresses are device addresses, 0 for an absent buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

struct PhotonLaunchHeader {
    // u32 word the photons OR their failure bits into (scenes with optical
    // turbid media), else 0.
    std::uint64_t transport_status = 0;
    std::uint8_t reserved[56] = {};
    std::int32_t width = 0;  // launch width (the batch width)
    std::int32_t rows = 0;   // launch rows of the current batch
    std::uint8_t reserved1[8] = {};
};

// The words both photon tails share, from offset 928.
struct PhotonLaunchCommon {
    std::uint64_t hits = 0;
    std::uint64_t rngs = 0;
    std::int32_t paths_per_launch = 0;  // width x rows
    std::int32_t bands = 0;
    // u64 word counting the adds that passed the tallies' range.
    std::uint64_t tally_overflow = 0;
    std::uint64_t tp = 0;
    std::uint64_t rad = 0;
    std::uint64_t dynamic_throughput = 0;
    std::uint64_t dynamic_radiance = 0;  // always 0
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    std::int32_t one = 1;
    std::int32_t batch_index = 0;
    // The index of the launch's first photon: photon = first_photon + launch
    // index, so every photon draws the stream the CPU backend gives it.
    std::int64_t first_photon = 0;
    // The tallies' fixed-point words (core/device/fixed_point_tally.h): the
    // distance from a value's low word to its high word. The overflow word
    // lies twice as far past the first tally's first low word, and the
    // bands' tally exponents (i32 each) follow it.
    std::int64_t tally_high_offset = 0;
    std::int32_t batch_index_again = 0;
    std::int32_t reserved = 0;
};

struct ForwardLaunchTail {
    PhotonLaunchCommon common;
    std::uint64_t grid = 0;          // f64, cells x bands
    std::uint64_t grid_direct = 0;   // f64, with decompose
    std::uint64_t grid_diffuse = 0;  // f64, with decompose
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t layers = 0;
    float cell_x = 0.0f;
    float cell_y = 0.0f;
    std::int32_t reserved0 = 0;
    std::uint64_t layer_heights = 0;  // f32, layers + 1
    double area_per_photon = 0.0;
    float prob_sun = 0.0f;
    std::int32_t reserved1 = 0;
    std::uint64_t leaf = 0;          // f64, leaf primitives x bands
    std::uint64_t leaf_offsets = 0;  // i32, instances + 1
    std::int32_t leaf_primitives = 0;
    std::uint8_t per_leaf = 0;
    std::uint8_t reserved2[3] = {};
    std::uint64_t terrain = 0;  // f64, bands
    std::int32_t terrain_instance_id = -1;
    std::int32_t batch_photons = 0;  // photons of the current launch
    std::uint64_t brf_directions = 0;  // f32, 3 per direction
    std::uint64_t brf = 0;             // f64, directions x bands
    std::uint64_t albedo = 0;          // f64, bands
    std::uint64_t incident = 0;        // f64, bands
    std::uint64_t escaped = 0;         // f64, bands
    std::int32_t num_brf_dirs = 0;
    float top_height = 0.0f;  // the last layer height
    std::uint64_t media = 0;  // f64, media x bands; per_leaf in turbid scenes
};

struct FluxLaunchTail {
    PhotonLaunchCommon common;
    std::uint8_t reserved0[56] = {};
    double area_per_photon = 0.0;
    float prob_sun = 0.0f;
    std::uint8_t reserved1[40] = {};
    std::int32_t batch_photons = 0;  // photons of the current launch
    std::uint8_t reserved2[280] = {};
    std::uint64_t down = 0;     // f64, ny x nx x bands
    std::uint64_t up = 0;       // f64
    std::uint64_t direct = 0;   // f64, with decompose
    std::uint64_t diffuse = 0;  // f64, with decompose
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    float extent_x = 0.0f;
    float extent_y = 0.0f;
    std::int32_t max_bounces = 0;
    std::int32_t reserved3 = 0;
    // The absorption tallies of scenes with optical turbid media, f64.
    std::uint64_t grid = 0;          // ny x nx x bands
    std::uint64_t grid_direct = 0;   // sun photons
    std::uint64_t grid_diffuse = 0;  // sky photons
    std::uint64_t leaf = 0;          // leaf primitives x bands
    std::uint64_t leaf_offsets = 0;  // i32, instances + 1
    std::int64_t leaf_primitives = 0;
    std::uint64_t media = 0;     // media x bands
    std::uint64_t terrain = 0;   // bands, absorbed by instance 0
    std::uint64_t escaped = 0;   // bands
    std::uint64_t incident = 0;  // bands
};

// Block offsets are tail offsets plus 928.
#define ORVIK_PHOTON_OFFSET(Type, member, offset) \
    static_assert(offsetof(Type, member) + 928 == (offset), #member " sits at " #offset)
static_assert(offsetof(PhotonLaunchHeader, transport_status) == 0, "the status word sits at 0");
static_assert(offsetof(PhotonLaunchHeader, width) == 64 && offsetof(PhotonLaunchHeader, rows) == 68,
              "the launch size sits at 64 and 68");
static_assert(sizeof(PhotonLaunchHeader) == kLaunchHeaderBytes, "the photon header fills the launch header");
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, paths_per_launch, 944);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, bands, 948);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, tally_overflow, 952);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, tp, 960);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, dynamic_throughput, 976);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, max_depth, 992);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, rr_depth, 996);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, one, 1000);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, batch_index, 1004);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, first_photon, 1008);
ORVIK_PHOTON_OFFSET(PhotonLaunchCommon, batch_index_again, 1024);
static_assert(sizeof(PhotonLaunchCommon) == 104, "the shared words end at 1032");
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, grid, 1032);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, grid_diffuse, 1048);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, nx, 1056);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, cell_y, 1072);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, layer_heights, 1080);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, area_per_photon, 1088);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, prob_sun, 1096);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, leaf, 1104);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, leaf_offsets, 1112);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, leaf_primitives, 1120);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, per_leaf, 1124);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, terrain, 1128);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, terrain_instance_id, 1136);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, batch_photons, 1140);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, brf_directions, 1144);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, brf, 1152);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, albedo, 1160);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, incident, 1168);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, escaped, 1176);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, num_brf_dirs, 1184);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, top_height, 1188);
ORVIK_PHOTON_OFFSET(ForwardLaunchTail, media, 1192);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, area_per_photon, 1088);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, prob_sun, 1096);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, batch_photons, 1140);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, down, 1424);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, up, 1432);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, direct, 1440);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, diffuse, 1448);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, nx, 1456);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, extent_x, 1464);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, max_bounces, 1472);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, grid, 1480);
ORVIK_PHOTON_OFFSET(FluxLaunchTail, incident, 1552);
#undef ORVIK_PHOTON_OFFSET
static_assert(sizeof(ForwardLaunchTail) <= kLaunchTailBytes, "the forward tail fits the launch tail");
static_assert(sizeof(FluxLaunchTail) <= kLaunchTailBytes, "the flux tail fits the launch tail");

// Bands whose photon weights a program keeps in its own storage; past them
// the weights live in the launch's dynamic-spectrum buffer.
inline constexpr std::int32_t kPhotonProgramBands = 128;
// f64 values per band a photon keeps: the flux photon its weights, the
// forward photon its weights and the power absorbed at a hit.
inline constexpr std::int32_t kFluxPhotonValues = 1;
inline constexpr std::int32_t kForwardPhotonValues = 2;

// Writes the header and a tail into a block whose scene part is filled;
// the tail's bytes beyond its words become 0.
template <class Tail>
inline void write_photon_launch(LaunchParams& block, const PhotonLaunchHeader& header, const Tail& tail) {
    std::memcpy(block.header, &header, sizeof header);
    std::memset(block.tail, 0, sizeof block.tail);
    std::memcpy(block.tail, &tail, sizeof tail);
}

ORVIK_HD inline PhotonLaunchHeader photon_header(const LaunchBlock& block) {
    PhotonLaunchHeader header;
    std::memcpy(&header, block.bytes, sizeof header);
    return header;
}

template <class Tail>
ORVIK_HD inline Tail photon_tail(const LaunchBlock& block) {
    Tail tail;
    std::memcpy(&tail, block.bytes + offsetof(LaunchParams, tail), sizeof tail);
    return tail;
}

}  // namespace orvik::optix::programs
