// The launch-parameter block as the shared optical programs see it: 1824
// bytes whose fields the launches write at fixed offsets. These programs read
// only the few scene fields below; the launches own the whole layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/device/host_device.h"

namespace orvik::optix::programs {

inline constexpr size_t kLaunchBlockBytes = 1824;

struct alignas(16) LaunchBlock {
    unsigned char bytes[kLaunchBlockBytes];
};

// Offsets in the block (the scene part starts at 80).
inline constexpr size_t kBlockMaterialCount = 80 + 16;             // i32
inline constexpr size_t kBlockInstancePrimitiveOffsets = 80 + 560;  // u64 address of i32 per instance
inline constexpr size_t kBlockMaterialMediumMap = 80 + 776;        // u64 address of i32 per material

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
