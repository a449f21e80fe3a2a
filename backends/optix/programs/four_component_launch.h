// The four-component launch's words around the scene part of the launch
// block (block offsets); the host writes them with write_four_component_launch,
// the ray generation reads them back with four_component_launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

struct FourComponentLaunch {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t hit_infos = 0;  // PathHit per pixel
    std::int32_t pixels = 0;
    std::int32_t terrain_instance_id = -1;
    std::uint64_t labels = 0;     // u8 per pixel
    std::uint64_t fractions = 0;  // 4 f32 per pixel
    std::int32_t num_samples = 0;
    // The samples run in passes: this pass's, and the pixels' states between
    // passes (FourComponentPixelState per pixel; 0 for a run of one pass).
    std::int32_t first_sample = 0;
    std::int32_t pass_samples = 0;
    std::uint64_t pass_states = 0;
    // The passes are rows of a sample: launch row y is image row first_row + y.
    std::int32_t first_row = 0;
};

inline constexpr size_t kFcWidth = 64;
inline constexpr size_t kFcHeight = 68;
inline constexpr size_t kFcHitInfos = 928;
inline constexpr size_t kFcPixels = 944;
inline constexpr size_t kFcPassStates = 952;
inline constexpr size_t kFcFirstSample = 960;
inline constexpr size_t kFcPassSamples = 964;
inline constexpr size_t kFcFirstRow = 968;
inline constexpr size_t kFcOne = 1024;
inline constexpr size_t kFcTerrain = 1136;
inline constexpr size_t kFcLabels = 1800;
inline constexpr size_t kFcFractions = 1808;
inline constexpr size_t kFcSamples = 1816;
static_assert(kFcSamples + 4 <= sizeof(LaunchParams), "the four-component words fit the block");

// Writes the launch's words into a block whose scene part is filled and
// whose other bytes are zero.
inline void write_four_component_launch(LaunchParams& block, const FourComponentLaunch& launch) {
    auto* bytes = reinterpret_cast<unsigned char*>(&block);
    const std::int32_t one = 1;
    std::memcpy(bytes + kFcWidth, &launch.width, 4);
    std::memcpy(bytes + kFcHeight, &launch.height, 4);
    std::memcpy(bytes + kFcHitInfos, &launch.hit_infos, 8);
    std::memcpy(bytes + kFcPixels, &launch.pixels, 4);
    std::memcpy(bytes + kFcOne, &one, 4);
    std::memcpy(bytes + kFcTerrain, &launch.terrain_instance_id, 4);
    std::memcpy(bytes + kFcLabels, &launch.labels, 8);
    std::memcpy(bytes + kFcFractions, &launch.fractions, 8);
    std::memcpy(bytes + kFcSamples, &launch.num_samples, 4);
    std::memcpy(bytes + kFcPassStates, &launch.pass_states, 8);
    std::memcpy(bytes + kFcFirstSample, &launch.first_sample, 4);
    std::memcpy(bytes + kFcPassSamples, &launch.pass_samples, 4);
    std::memcpy(bytes + kFcFirstRow, &launch.first_row, 4);
}

ORVIK_HD inline FourComponentLaunch four_component_launch(const LaunchBlock& block) {
    FourComponentLaunch launch;
    launch.width = block_value<std::int32_t>(block, kFcWidth);
    launch.height = block_value<std::int32_t>(block, kFcHeight);
    launch.hit_infos = block_value<std::uint64_t>(block, kFcHitInfos);
    launch.pixels = block_value<std::int32_t>(block, kFcPixels);
    launch.terrain_instance_id = block_value<std::int32_t>(block, kFcTerrain);
    launch.labels = block_value<std::uint64_t>(block, kFcLabels);
    launch.fractions = block_value<std::uint64_t>(block, kFcFractions);
    launch.num_samples = block_value<std::int32_t>(block, kFcSamples);
    launch.pass_states = block_value<std::uint64_t>(block, kFcPassStates);
    launch.first_sample = block_value<std::int32_t>(block, kFcFirstSample);
    launch.pass_samples = block_value<std::int32_t>(block, kFcPassSamples);
    launch.first_row = block_value<std::int32_t>(block, kFcFirstRow);
    return launch;
}

}  // namespace orvik::optix::programs
