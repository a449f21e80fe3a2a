// The launch-parameter block as the shared optical programs see it: 1824
// bytes whose fields the launches write at fixed offsets. These programs read
// only the few scene fields below; the launches own the whole layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/optix/programs/launch_params.h"
#include "core/device/host_device.h"

namespace orvik::optix::programs {

inline constexpr size_t kLaunchBlockBytes = sizeof(LaunchParams);

struct alignas(16) LaunchBlock {
    unsigned char bytes[kLaunchBlockBytes];
};

// Offsets in the block of fields of its scene part (launch_params.h).
inline constexpr size_t kBlockScene = offsetof(LaunchParams, scene);
inline constexpr size_t kBlockMaterialCount = kBlockScene + offsetof(SceneLaunchParams, material_count);  // i32
// u64 address of i32 per instance
inline constexpr size_t kBlockInstancePrimitiveOffsets =
    kBlockScene + offsetof(SceneLaunchParams, instance_primitive_offsets);
// u64 address of i32 per material
inline constexpr size_t kBlockMaterialMediumMap = kBlockScene + offsetof(SceneLaunchParams, material_medium_map);

template <typename T>
ORVIK_HD inline T block_value(const LaunchBlock& block, size_t offset) {
    T value;
    std::memcpy(&value, block.bytes + offset, sizeof value);
    return value;
}

template <typename T>
ORVIK_HD inline const T* block_address(const LaunchBlock& block, size_t offset) {
    return reinterpret_cast<const T*>(block_value<std::uint64_t>(block, offset));
}

}  // namespace orvik::optix::programs
