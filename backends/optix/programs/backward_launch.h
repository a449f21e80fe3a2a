// The backward (camera) launch's words around the scene part of the launch
// block: the header at offset 0 and the tail at offset 928. The host fills
// them with write_backward_launch; the ray generations read them back with
// backward_header and backward_tail. Addresses are device addresses, 0 for
// an absent buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

// Bands a static-spectrum program keeps in registers.
inline constexpr std::int32_t kStaticSpectrumBands = 128;

struct BackwardLaunchHeader {
    std::uint64_t transport_status = 0;  // u32 word when homogeneous or observing Turbid fields, else 0
    std::uint32_t homogeneous = 0;
    std::uint32_t footprint = 0;          // 1: the compiler asked for texture footprints
    std::uint64_t film = 0;               // f32, pixels x bands: the mean radiance
    std::uint64_t diagnostic_sum = 0;     // f64, pixels x bands: sum of samples (standard_error)
    std::uint64_t diagnostic_sumsq = 0;   // f64, pixels x bands: sum of squared samples
    std::uint64_t aov = 0;                // f64, 4 planes of pixels x bands (event_aov)
    std::uint64_t scattering_orders = 0;  // f64, order_planes planes of pixels x bands
    std::int32_t order_planes = 0;        // max_output_order + 2 when scattering_order is selected, else 0
    std::int32_t max_output_order = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t first_row = 0;  // of the current launch
    std::int32_t rows = 0;       // of the current launch
};

struct BackwardLaunchTail {
    std::uint64_t hits = 0;  // PathHit per path
    std::uint64_t rngs = 0;  // 16 bytes per path
    std::int32_t paths_per_launch = 0;
    std::int32_t bands = 0;
    std::uint64_t reserved0 = 0;
    std::uint64_t tp = 0;                   // f32, paths x bands
    std::uint64_t rad = 0;                  // f32, paths x bands
    std::uint64_t dynamic_throughput = 0;   // f32, paths x bands
    std::uint64_t dynamic_radiance = 0;     // f64, paths x bands
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    std::int32_t spp = 0;
    std::int32_t first_sample = 0;  // of the current launch
    std::int32_t pass_samples = 0;  // of the current launch
    std::int32_t reserved1[3] = {0, 0, 0};
    std::int32_t first_sample_again = 0;
};

#define ORVIK_BACKWARD_OFFSET(Type, member, offset) \
    static_assert(offsetof(Type, member) == (offset), #member " sits at " #offset)
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, transport_status, 0);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, homogeneous, 8);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, footprint, 12);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, film, 16);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, diagnostic_sum, 24);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, diagnostic_sumsq, 32);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, aov, 40);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, scattering_orders, 48);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, order_planes, 56);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, max_output_order, 60);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, width, 64);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, height, 68);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, first_row, 72);
ORVIK_BACKWARD_OFFSET(BackwardLaunchHeader, rows, 76);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, hits, 0);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, rngs, 8);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, paths_per_launch, 16);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, bands, 20);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, tp, 32);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, rad, 40);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, dynamic_throughput, 48);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, dynamic_radiance, 56);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, max_depth, 64);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, rr_depth, 68);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, spp, 72);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, first_sample, 76);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, pass_samples, 80);
ORVIK_BACKWARD_OFFSET(BackwardLaunchTail, first_sample_again, 96);
#undef ORVIK_BACKWARD_OFFSET
static_assert(sizeof(BackwardLaunchHeader) == kLaunchHeaderBytes, "the backward header fills the launch header");
static_assert(sizeof(BackwardLaunchTail) <= kLaunchTailBytes, "the backward tail fits the launch tail");

// The Russian-roulette start depth of every backward tracer.
inline constexpr std::int32_t kBackwardRouletteDepth = 5;

// Writes the header and the tail into a block whose scene part is filled;
// the tail's bytes beyond its words become 0.
inline void write_backward_launch(LaunchParams& block, const BackwardLaunchHeader& header,
                                  const BackwardLaunchTail& tail) {
    std::memcpy(block.header, &header, sizeof header);
    std::memset(block.tail, 0, sizeof block.tail);
    std::memcpy(block.tail, &tail, sizeof tail);
}

ORVIK_HD inline BackwardLaunchHeader backward_header(const LaunchBlock& block) {
    BackwardLaunchHeader header;
    std::memcpy(&header, block.bytes, sizeof header);
    return header;
}

ORVIK_HD inline BackwardLaunchTail backward_tail(const LaunchBlock& block) {
    BackwardLaunchTail tail;
    std::memcpy(&tail, block.bytes + offsetof(LaunchParams, tail), sizeof tail);
    return tail;
}

}  // namespace orvik::optix::programs
